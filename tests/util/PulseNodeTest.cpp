#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/util/PulseNode.h"
#include "tests/support/AssertionRecorder.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"

using namespace norvex;

namespace {

// A node that wants the times it is told to want and records every call into a shared log:
// "name.get(now,prev)", "name.tick(now)", "name.pulse(now,due)".
class RecordingNode : public PulseNode {
public:
   RecordingNode(const std::string & name, std::vector<std::string> & log, uint64 wanted = PULSE_TIME_NEVER)
      : _name(name), _log(log), wanted(wanted)
   {}

   uint64 GetPulseTime(uint64 now, uint64 previousTime) override
   {
      _log.push_back(_name + ".get(" + T(now) + "," + T(previousTime) + ")");
      return wanted;
   }
   void Pulse(uint64 now, uint64 dueTime) override
   {
      _log.push_back(_name + ".pulse(" + T(now) + "," + T(dueTime) + ")");
      if (onPulse) onPulse(this);
   }
   void Tick(uint64 now) override { _log.push_back(_name + ".tick(" + T(now) + ")"); }

   // Gives the "no time" value a word, so that expected strings need not spell out its number.
   static std::string T(uint64 t) { return (t == PULSE_TIME_NEVER) ? "never" : std::to_string(t); }

   std::string _name;
   std::vector<std::string> & _log;
   uint64 wanted;
   void (*onPulse)(RecordingNode * self) = nullptr;
};

typedef std::vector<std::string> Calls;

// Starts from never, so a tree in which no node wants a time yields never. With a root that wants
// none and children that want 50 and 30, the result is 30.
uint64 Earliest(PulseNode & root, uint64 now)
{
   uint64 earliest = PULSE_TIME_NEVER;
   root.GetPulseTimeAux(now, earliest);
   return earliest;
}

TEST(PulseNode, FreshNodeWantsNothingAndOnlyTicks)
{
   PulseNode plain;
   // This node overrides nothing, so the answer is the base class's own default.
   EXPECT_EQ(PULSE_TIME_NEVER, Earliest(plain, 0));

   Calls log;
   RecordingNode n("n", log);
   EXPECT_EQ(PULSE_TIME_NEVER, Earliest(n, 5));
   n.PulseAux(5);
   n.PulseAux(PULSE_TIME_NEVER);  // "never" is no time: not even now == never makes it due
   EXPECT_EQ(Calls({"n.get(5,never)", "n.tick(5)", "n.tick(never)"}), log);
}

TEST(PulseNode, OwnTimeIsCachedUntilPulsed)
{
   Calls log;
   RecordingNode n("n", log, 100);
   EXPECT_EQ(100u, Earliest(n, 10));
   EXPECT_EQ(100u, Earliest(n, 20)) << "answered from the cache";
   EXPECT_EQ(Calls({"n.get(10,never)"}), log);

   log.clear();
   n.PulseAux(99);
   EXPECT_EQ(Calls({"n.tick(99)"}), log) << "not yet due";

   log.clear();
   // Now equals the due time, and that is enough: a node is pulsed on reaching its time, not only
   // after passing it.
   n.PulseAux(100);
   n.wanted = 250;
   EXPECT_EQ(250u, Earliest(n, 101));
   EXPECT_EQ(Calls({"n.tick(100)", "n.pulse(100,100)", "n.get(101,100)"}), log)
      << "after a pulse the node is asked again, with its last answer as the previous time";
}

TEST(PulseNode, RootAndTwoChildrenExample)
{
   // The second child's next answer is below or above the first child's 50.
   for (uint64 next : {45u, 70u})
   {
      Calls log;
      RecordingNode root("root", log), a("a", log, 50), b("b", log, 30);
      ASSERT_EQ(B_NO_ERROR, root.PutPulseChild(&a));
      ASSERT_EQ(B_NO_ERROR, root.PutPulseChild(&b));
      EXPECT_EQ(&root, a.GetPulseParent());
      EXPECT_EQ(30u, Earliest(root, 0));
      EXPECT_EQ(Calls({"root.get(0,never)", "a.get(0,never)", "b.get(0,never)"}), log);

      log.clear();
      // 40 lies between the two wanted times, so a is ticked but not pulsed. The pulse of b
      // reports its own 30 as the due time beside the current 40.
      root.PulseAux(40);
      EXPECT_EQ(Calls({"root.tick(40)", "a.tick(40)", "b.tick(40)", "b.pulse(40,30)"}), log);

      log.clear();
      b.wanted = next;
      // With 45 the new answer of b wins; with 70 the cached 50 of a does, though a is not asked.
      EXPECT_EQ(std::min<uint64>(50, next), Earliest(root, 41));
      EXPECT_EQ(Calls({"b.get(41,30)"}), log) << "only the pulsed child is asked again";
   }
}

TEST(PulseNode, InvalidatePulseTimeForgetsOnlyAValidTime)
{
   Calls log;
   RecordingNode n("n", log, 7);
   Earliest(n, 1);
   // The argument true also forgets the last answer, so the next get receives never as its
   // previous time instead of 7.
   n.InvalidatePulseTime(true);
   Earliest(n, 2);
   // The order matters here. The false call drops the cached time but keeps 7 as the previous one;
   // had true come first, the third get would show never.
   n.InvalidatePulseTime(false);
   n.InvalidatePulseTime(true);  // already invalid: has no effect, the 7 is kept
   Earliest(n, 3);
   EXPECT_EQ(Calls({"n.get(1,never)", "n.get(2,never)", "n.get(3,7)"}), log);
}

TEST(PulseNode, InvalidationClimbsToEveryAncestor)
{
   Calls log;
   RecordingNode root("root", log), mid("mid", log), leaf("leaf", log, 80);
   root.PutPulseChild(&mid);
   mid.PutPulseChild(&leaf);
   // Fills the caches of all three nodes, so that the next walk shows which of them was made
   // invalid.
   EXPECT_EQ(80u, Earliest(root, 0));
   log.clear();
   leaf.wanted = 20;
   leaf.InvalidatePulseTime(false);
   EXPECT_EQ(20u, Earliest(root, 1)) << "the change reaches the root";
   EXPECT_EQ(Calls({"leaf.get(1,80)"}), log) << "but only the invalid node is asked";
}

TEST(PulseNode, AddingAChildRecomputesAncestorsButNotSiblings)
{
   Calls log;
   RecordingNode root("root", log), mid("mid", log), a("a", log, 60), b("b", log, 15);
   root.PutPulseChild(&mid);
   mid.PutPulseChild(&a);
   EXPECT_EQ(60u, Earliest(root, 0));
   log.clear();
   ASSERT_EQ(B_NO_ERROR, mid.PutPulseChild(&b));
   // The new node has not been asked before, hence never as its previous time; its 15 then beats
   // the cached 60.
   EXPECT_EQ(15u, Earliest(root, 1));
   EXPECT_EQ(Calls({"b.get(1,never)"}), log) << "a keeps its cache, the ancestors recompute";

   // The added child brings its cache along: moved under another parent, it is not asked.
   RecordingNode other("other", log);
   log.clear();
   ASSERT_EQ(B_NO_ERROR, mid.RemovePulseChild(&b));
   ASSERT_EQ(B_NO_ERROR, other.PutPulseChild(&b));
   // The 15 of b must have left this tree with it, which leaves the cached 60 of a.
   EXPECT_EQ(60u, Earliest(root, 2));
   EXPECT_EQ(15u, Earliest(other, 2));
   EXPECT_EQ(Calls({"other.get(2,never)"}), log);
}

TEST(PulseNode, RemovingAndClearingDetachWithoutDestroying)
{
   Calls log;
   RecordingNode root("root", log), a("a", log, 10), b("b", log, 20), stranger("s", log);
   root.PutPulseChild(&a);
   root.PutPulseChild(&b);
   EXPECT_EQ(B_ERROR, root.RemovePulseChild(&stranger));
   EXPECT_EQ(B_ERROR, root.RemovePulseChild(nullptr));
   EXPECT_EQ(2u, root.GetNumPulseChildren());

   EXPECT_EQ(10u, Earliest(root, 0));
   ASSERT_EQ(B_NO_ERROR, root.RemovePulseChild(&a));
   EXPECT_EQ(nullptr, a.GetPulseParent());
   EXPECT_EQ(20u, Earliest(root, 0)) << "removal invalidates the parent";
   EXPECT_EQ(B_ERROR, root.RemovePulseChild(&a));

   root.ClearPulseChildren();
   EXPECT_EQ(nullptr, b.GetPulseParent());
   EXPECT_EQ(0u, root.GetNumPulseChildren());
   EXPECT_EQ(PULSE_TIME_NEVER, Earliest(root, 0));
   EXPECT_EQ(20u, Earliest(b, 0)) << "the orphan is alive and keeps its own time";
}

TEST(PulseNode, DestructionDetachesFromParentAndOrphansChildren)
{
   Calls log;
   RecordingNode root("root", log), grandchild("g", log, 5);
   {
      // This node dies at the end of the block while it has both a parent and a child. It must
      // unlink itself on both sides, or root and grandchild would keep pointers to a dead object.
      RecordingNode child("c", log);
      root.PutPulseChild(&child);
      child.PutPulseChild(&grandchild);
      EXPECT_EQ(5u, Earliest(root, 0));
   }
   EXPECT_EQ(0u, root.GetNumPulseChildren());
   EXPECT_EQ(nullptr, grandchild.GetPulseParent());
   EXPECT_EQ(PULSE_TIME_NEVER, Earliest(root, 0));
   EXPECT_EQ(5u, Earliest(grandchild, 0));
}

TEST(PulseNode, ChildWithAParentIsRefused)
{
   // Set up before the refused calls so that it sees each of them: one failure after the first,
   // two after the second.
   testsupport::AssertionRecorder assertions;
   Calls log;
   RecordingNode p1("p1", log), p2("p2", log), child("c", log);
   ASSERT_EQ(B_NO_ERROR, p1.PutPulseChild(&child));
   status_t ret = B_NO_ERROR;
   const std::string out = testsupport::CapturedStdout([&] { ret = p2.PutPulseChild(&child); });
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_EQ(1, assertions.Count());
   EXPECT_EQ("norvex assertion failure", assertions.Message());
   const std::string text = testsupport::WithoutPreambleTimes(out);
   const std::string head = "[C] ASSERTION FAILED: (util/PulseNode:";
   const std::string tail = ") PulseNode::PutPulseChild(): new child already has a parent!\n\n";
   // The source line number between head and tail is left open, so the text is checked from both
   // ends. Being longer than the two together means that something stands between them, and it
   // keeps the unsigned subtraction below from wrapping.
   ASSERT_GT(text.size(), head.size() + tail.size()) << text;
   EXPECT_EQ(head, text.substr(0, head.size()));
   EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
   EXPECT_EQ(&p1, child.GetPulseParent());
   EXPECT_EQ(0u, p2.GetNumPulseChildren());

   // Putting it again under its own parent is the same fault.
   (void) testsupport::CapturedStdout([&] { ret = p1.PutPulseChild(&child); });
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_EQ(2, assertions.Count());
   EXPECT_EQ(1u, p1.GetNumPulseChildren());
}

TEST(PulseNode, CyclesAreRefused)
{
   // A node under itself or under its own descendant would send every walk round for ever.
   testsupport::AssertionRecorder assertions;
   Calls log;
   RecordingNode root("root", log), child("c", log);
   root.PutPulseChild(&child);
   status_t self = B_NO_ERROR, ancestor = B_NO_ERROR;
   (void) testsupport::CapturedStdout([&] {
      self = child.PutPulseChild(&child);
      ancestor = child.PutPulseChild(&root);
   });
   EXPECT_EQ(B_ERROR, self);
   EXPECT_EQ(B_ERROR, ancestor);
   EXPECT_EQ(2, assertions.Count());
   EXPECT_EQ(0u, child.GetNumPulseChildren());
   EXPECT_EQ(nullptr, root.GetPulseParent());
   EXPECT_EQ(B_ERROR, root.PutPulseChild(nullptr));
}

TEST(PulseNode, OutOfMemoryLeavesTheTreeUnchanged)
{
   Calls log;
   RecordingNode root("root", log), child("c", log, 9);
   EXPECT_EQ(PULSE_TIME_NEVER, Earliest(root, 0));
   status_t ret = B_NO_ERROR;
   const std::string out = testsupport::CapturedStdout([&] {
      testsupport::ScopedAllocationFailure fail(1);  // the child table's first bucket array
      ret = root.PutPulseChild(&child);
   });
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_NE(std::string::npos, out.find("ERROR--OUT OF MEMORY!  (util/Hashtable:"));
   // A parent left set here would make the second attempt below fail, as a child with a parent is
   // refused.
   EXPECT_EQ(nullptr, child.GetPulseParent());
   EXPECT_EQ(0u, root.GetNumPulseChildren());
   EXPECT_EQ(B_NO_ERROR, root.PutPulseChild(&child));
   // The root had cached never in the first walk, so 9 shows that the successful add made that
   // answer invalid.
   EXPECT_EQ(9u, Earliest(root, 0));
}

// Removes itself from its parent from inside its own Pulse.
void RemoveSelf(RecordingNode * self)
{
   self->GetPulseParent()->RemovePulseChild(self);
}

TEST(PulseNode, ChildRemovingItselfInsidePulseDoesNotDisturbSiblings)
{
   Calls log;
   RecordingNode root("root", log), a("a", log, 10), b("b", log, 10), c("c", log, 10);
   root.PutPulseChild(&a);
   root.PutPulseChild(&b);
   root.PutPulseChild(&c);
   b.onPulse = RemoveSelf;
   EXPECT_EQ(10u, Earliest(root, 0));
   log.clear();
   root.PulseAux(10);
   EXPECT_EQ(Calls({"root.tick(10)", "a.tick(10)", "a.pulse(10,10)", "b.tick(10)", "b.pulse(10,10)", "c.tick(10)",
                "c.pulse(10,10)"}),
      log);
   EXPECT_EQ(nullptr, b.GetPulseParent());
   EXPECT_EQ(2u, root.GetNumPulseChildren());
}

// Removes every child of its parent, the siblings still to come included.
void RemoveAllSiblings(RecordingNode * self)
{
   self->GetPulseParent()->ClearPulseChildren();
}

TEST(PulseNode, ClearingTheParentInsidePulseEndsTheVisit)
{
   Calls log;
   RecordingNode root("root", log), a("a", log, 10), b("b", log, 10);
   root.PutPulseChild(&a);
   root.PutPulseChild(&b);
   a.onPulse = RemoveAllSiblings;
   Earliest(root, 0);
   log.clear();
   // Both children were due at 10, so the missing tick of b shows that the walk does not go on to
   // a child that was removed during it.
   root.PulseAux(10);
   EXPECT_EQ(Calls({"root.tick(10)", "a.tick(10)", "a.pulse(10,10)"}), log);
   EXPECT_EQ(nullptr, b.GetPulseParent());
}

TEST(PulseNode, PassDescendsOnlyIntoDueSubtreesButTicksChildrenOfDueOnes)
{
   Calls log;
   RecordingNode root("root", log, 10), late("late", log), lateChild("lc", log, 500), idle("idle", log);
   root.PutPulseChild(&late);
   late.PutPulseChild(&lateChild);
   root.PutPulseChild(&idle);
   // The root wants 10, the subtree of late 500 and idle nothing, so the earliest is the root's
   // own time.
   EXPECT_EQ(10u, Earliest(root, 0));
   log.clear();
   root.PulseAux(10);
   EXPECT_EQ(Calls({"root.tick(10)", "root.pulse(10,10)", "late.tick(10)", "idle.tick(10)"}), log)
      << "the root's own pulse comes first; the subtree of 'late' is not due, so lc is not visited";
}

}  // namespace
