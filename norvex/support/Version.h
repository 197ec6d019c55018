// The framework's version. CMakeLists.txt reads it from here, so this is its only home.
#ifndef NORVEX_SUPPORT_VERSION_H
#define NORVEX_SUPPORT_VERSION_H

#define NORVEX_VERSION_STRING "0.1.0"

#endif
