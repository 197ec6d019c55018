// The three things the containers do with an item besides assigning it, as overloadable
// functions: reset a slot an item has left, tell whether a copy came out whole, and move an
// item between slots. The defaults here are plain assignment; a type whose assignment can
// silently fall short or keeps its old storage (String: its copy cannot report running out of
// memory, and its storage never shrinks) overloads them beside its own class, where
// argument-dependent lookup finds them from inside the container templates.
#ifndef NORVEX_UTIL_CONTAINERITEMS_H
#define NORVEX_UTIL_CONTAINERITEMS_H

namespace norvex {

// Puts a default value into a slot an item has left, letting the item's storage go.
template <class T> inline void norvexResetToDefault(T & slot)
{
   slot = T();
}

// Whether copy (just assigned or constructed from original) holds all of original.
template <class T> inline bool norvexIsWholeCopy(const T &, const T &)
{
   return true;
}

// Moves src's value into dest, which is about to be overwritten anyway; src is left with some
// valid value that the caller resets or overwrites. Never fails for types that overload it.
template <class T> inline void norvexMoveItem(T & dest, T & src)
{
   dest = src;
}

}  // namespace norvex

#endif
