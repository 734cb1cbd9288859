// The calling-context tree (tree=on) from scripted entry and exit events:
// every path's calls, exclusive and inclusive time exactly; the sums of a
// function's nodes against its statistics; recursion, unwinds, the stop and
// the thread's end; the node limit; emptying, growth and memory failures.
// Stamps are raw counter units.
#include <map>
#include <thread>
#include <vector>

#include "tests/support/failing_allocator.h"
#include "tests/support/session.h"

namespace {

constexpr std::uint64_t A = 0x140001000, B = 0x140002000, C = 0x140003000, D = 0x140004000,
                        E = 0x140005000, F = 0x140006000, G = 0x140007000;

struct Expected {
  std::int64_t calls, self, hier;
};

// The node reached from the root through `path` (entry addresses), or null.
const CallTreeNode* NodeAt(const ThreadProfile* record, std::vector<std::uint64_t> path) {
  if (record == nullptr) return nullptr;
  const CallTreeNode* node = record->tree.Root();
  for (std::uint64_t function : path) {
    const CallTreeNode* child = node->firstChild;
    while (child != nullptr && child->function != function) child = child->nextSibling;
    if (child == nullptr) return nullptr;
    node = child;
  }
  return node;
}

void ExpectNode(const ThreadProfile* record, std::vector<std::uint64_t> path, Expected expected) {
  const CallTreeNode* node = NodeAt(record, path);
  ASSERT_NE(node, nullptr) << "no node at depth " << path.size();
  EXPECT_EQ(node->calls, expected.calls) << "depth " << path.size();
  EXPECT_EQ(node->selfCycles, expected.self) << "depth " << path.size();
  EXPECT_EQ(node->hierCycles, expected.hier) << "depth " << path.size();
}

// Per function: the calls and exclusive time of all its nodes, and the
// inclusive time of those without an ancestor of the same function.
struct Sums {
  std::int64_t calls = 0, self = 0, hier = 0;
};
void AddSums(const CallTreeNode& node, std::map<std::uint64_t, Sums>& sums, std::vector<std::uint64_t>& path) {
  for (const CallTreeNode* child = node.firstChild; child != nullptr; child = child->nextSibling) {
    Sums& sum = sums[child->function];
    sum.calls += child->calls;
    sum.self += child->selfCycles;
    bool outermost = true;
    for (std::uint64_t above : path) outermost = outermost && above != child->function;
    if (outermost) sum.hier += child->hierCycles;
    path.push_back(child->function);
    AddSums(*child, sums, path);
    path.pop_back();
  }
}

// The sums the tree must meet: each function's nodes against its statistics.
void ExpectSumsMatchStatistics(const ThreadProfile* record) {
  ASSERT_NE(record, nullptr);
  std::map<std::uint64_t, Sums> sums;
  std::vector<std::uint64_t> path;
  AddSums(*record->tree.Root(), sums, path);
  EXPECT_EQ(sums.size(), record->functions.size());
  for (const auto& [function, stats] : record->functions) {
    SCOPED_TRACE(::testing::Message() << std::hex << function);
    EXPECT_EQ(sums[function].calls, stats.count);
    EXPECT_EQ(sums[function].self, stats.selfCycles);
    EXPECT_EQ(sums[function].hier, stats.hierCycles);
  }
}

class CallTreeTest : public ::testing::Test {
 protected:
  explicit CallTreeTest(const char* options = "tree=on") : session_(options) {}
  void SetUp() override { ASSERT_EQ(StartCAP(), 1); }
  LibrarySession session_;
};

TEST_F(CallTreeTest, TheSameFunctionOnTwoPathsHasANodeOnEach) {
  Enter(A, 0, 10);
  Enter(B, 20, 30);  // A -> B, twice
  Exit(50, 60);
  Enter(B, 70, 80);
  Exit(120, 130);
  Enter(C, 140, 150);  // A -> C -> B, once
  Enter(B, 160, 170);
  Exit(200, 210);
  Exit(230, 240);
  Exit(250, 260);
  const ThreadProfile* record = OwnRecord();
  ExpectNode(record, {A}, {1, 40, 160});
  ExpectNode(record, {A, B}, {2, 60, 60});
  ExpectNode(record, {A, C}, {1, 30, 60});
  ExpectNode(record, {A, C, B}, {1, 30, 30});
  EXPECT_EQ(record->tree.NodeCount(), 4);
  EXPECT_EQ(record->tree.ShorterPathCalls(), 0);
  ExpectSumsMatchStatistics(record);
}

TEST_F(CallTreeTest, ARecursiveCallIsAChildNode) {
  Enter(A, 0, 10);
  Enter(A, 20, 30);
  Enter(A, 40, 50);
  Exit(60, 70);
  Exit(80, 90);
  Enter(B, 95, 100);  // A -> B beside the recursion
  Enter(A, 105, 110);  // A -> B -> A: indirect
  Exit(115, 120);
  Exit(125, 130);
  Exit(140, 150);
  const ThreadProfile* record = OwnRecord();
  ExpectNode(record, {A}, {1, 25, 70});
  ExpectNode(record, {A, A}, {1, 20, 30});
  ExpectNode(record, {A, A, A}, {1, 10, 10});
  ExpectNode(record, {A, B}, {1, 10, 15});
  ExpectNode(record, {A, B, A}, {1, 5, 5});
  EXPECT_EQ(StatsOf(record, A)->recursions, 3);
  ExpectSumsMatchStatistics(record);
}

// Stack addresses of a call `depth` levels down, on this thread's stack, as
// the hooks report them: a deeper call lies lower.
class Levels {
 public:
  std::uint64_t operator()(int depth) const { return reinterpret_cast<std::uint64_t>(&words_[63 - 8 * depth]); }

 private:
  std::uint64_t words_[64] = {};
};

TEST_F(CallTreeTest, AnUnwindClosesTheNodesOfTheFramesItLeft) {
  // A C++ exception from C, caught in A: the exits of C and B never come;
  // A's exit, at A's stack address, shows they were left.
  Levels level;
  Enter(A, 0, 0, 10, level(0));
  Enter(B, 0, 20, 30, level(1));
  Enter(C, 0, 40, 50, level(2));
  Exit(60, 70, level(0));
  Enter(D, 0, 80, 90, level(0));  // a new outermost call
  Exit(100, 110, level(0));
  const ThreadProfile* record = OwnRecord();
  ExpectNode(record, {A}, {1, 10, 30});
  ExpectNode(record, {A, B}, {1, 10, 20});
  ExpectNode(record, {A, B, C}, {1, 10, 10});
  ExpectNode(record, {D}, {1, 10, 10});
  EXPECT_EQ(record->tree.NodeCount(), 4);
  EXPECT_EQ(record->top, &record->frames[0]);
  ExpectSumsMatchStatistics(record);
}

TEST_F(CallTreeTest, TheStopAndTheThreadsEndCloseTheOpenNodes) {
  std::thread([] {
    Enter(A, 0, 10);
    Enter(B, 20, 30);
    fake_clock::SetStamp(100);
    RecordThreadEnd();  // as the loader's thread detach does
    const ThreadProfile* record = OwnRecord();
    ExpectNode(record, {A}, {1, 10, 80});
    ExpectNode(record, {A, B}, {1, 70, 70});
    ExpectSumsMatchStatistics(record);
  }).join();

  Enter(A, 0, 10);
  Enter(C, 20, 30);
  fake_clock::SetStamp(200);
  ASSERT_EQ(StopCAP(), 1);
  const ThreadProfile* record = OwnRecord();
  ExpectNode(record, {A}, {1, 10, 180});
  ExpectNode(record, {A, C}, {1, 170, 170});
  ExpectSumsMatchStatistics(record);

  // Calls open at the stop return after a resume: nothing changes.
  ASSERT_EQ(StartCAP(), 1);
  Exit(300, 310);
  Exit(320, 330);
  ExpectNode(record, {A}, {1, 10, 180});
  EXPECT_EQ(record->tree.NodeCount(), 2);
}

class CallTreeLimit : public CallTreeTest {
 protected:
  CallTreeLimit() : CallTreeTest("tree=on:tree_nodes=3") {}
};

TEST_F(CallTreeLimit, CallsOfPathsBeyondTheLimitGoToTheirDeepestExistingNode) {
  Enter(A, 0, 10);
  Enter(B, 20, 30);
  Enter(C, 40, 50);  // the third node: the tree is full
  Enter(D, 60, 70);  // A -> B -> C -> D: booked to C
  Enter(F, 80, 90);  // and what D calls too
  Exit(100, 110);
  Exit(120, 130);
  Exit(140, 150);
  Exit(160, 170);
  Enter(E, 180, 190);  // A -> E: booked to A
  Exit(200, 210);
  Exit(220, 230);
  Enter(G, 240, 250);  // a new outermost function: to the root, in no row
  Exit(260, 270);
  Enter(A, 280, 290);  // an existing path is booked as ever
  Exit(300, 310);
  const ThreadProfile* record = OwnRecord();
  EXPECT_EQ(record->tree.NodeCount(), 3);
  EXPECT_EQ(record->tree.ShorterPathCalls(), 4);
  // Each such node gets the exclusive time of the calls booked to it, and
  // keeps its own calls and inclusive time.
  ExpectNode(record, {A}, {2, 40 + 10, 110 + 10});
  ExpectNode(record, {A, B}, {1, 20, 70});
  ExpectNode(record, {A, B, C}, {1, 20 + 30, 50});
  EXPECT_EQ(record->tree.Root()->selfCycles, 10);
  std::int64_t statsSelf = 0;
  for (const auto& entry : record->functions) statsSelf += entry.second.selfCycles;
  EXPECT_EQ(40 + 10 + 20 + 50 + 10, statsSelf);
}

class CallTreeOff : public CallTreeTest {
 protected:
  CallTreeOff() : CallTreeTest(nullptr) {}
};

TEST_F(CallTreeOff, NoOptionNoTree) {
  Enter(A, 0, 10);
  Enter(B, 20, 30);
  const ThreadProfile* record = OwnRecord();
  EXPECT_EQ(record->top->node, nullptr);
  Exit(40, 50);
  Exit(60, 70);
  EXPECT_FALSE(record->tree.Collected());
  EXPECT_EQ(record->tree.Root()->firstChild, nullptr);
  EXPECT_EQ(StatsOf(record, B)->count, 1);
}

TEST_F(CallTreeTest, ClearEmptiesTheTreeAndItsMemoryServesTheNextCapture) {
  // Enough nodes for several chunks and index growths: 3,000 callees of
  // one function and a chain 900 deep, each path called twice.
  auto capture = [] {
    std::int64_t t = 0;
    for (int round = 0; round < 2; ++round) {
      Enter(A, t, t + 1);
      t += 2;
      for (std::uint64_t i = 0; i < 3000; ++i) {
        Enter(0x150000000 + 16 * i, t, t + 1);
        Exit(t + 2, t + 3);
        t += 4;
      }
      for (int depth = 0; depth < 900; ++depth, t += 2) Enter(depth % 2 ? B : C, t, t + 1);
      for (int depth = 0; depth < 900; ++depth, t += 2) Exit(t, t + 1);
      Exit(t, t + 1);
      t += 2;
    }
  };
  // Every node of the chain under A, outermost first, has both calls.
  auto expectEveryPathTwice = [] {
    ThreadProfile* record = OwnRecord();
    EXPECT_EQ(record->tree.NodeCount(), 1 + 3000 + 900);
    ExpectSumsMatchStatistics(record);
    const CallTreeNode* node = NodeAt(record, {A});
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->calls, 2);
    int callees = 0;
    for (const CallTreeNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
      ++callees;
      EXPECT_EQ(child->calls, 2);
    }
    EXPECT_EQ(callees, 3000 + 1);
    for (int depth = 0; depth < 900; ++depth) {
      const std::uint64_t function = depth % 2 ? B : C;
      const CallTreeNode* child = node->firstChild;
      while (child != nullptr && child->function != function) child = child->nextSibling;
      ASSERT_NE(child, nullptr) << depth;
      EXPECT_EQ(child->calls, 2);
      node = child;
    }
    EXPECT_EQ(node->firstChild, nullptr);
  };
  capture();
  expectEveryPathTwice();
  ThreadProfile* record = OwnRecord();

  ClearCAP();
  EXPECT_FALSE(record->tree.Collected());
  EXPECT_EQ(record->tree.Root()->firstChild, nullptr);
  EXPECT_EQ(record->frames[0].node, nullptr);

  ASSERT_EQ(StartCAP(), 1);
  capture();
  expectEveryPathTwice();
}

TEST_F(CallTreeTest, BelowACallBookedToAShorterPathEveryCallIsToo) {
  // 64 nodes fill the first chunk and half the index: the next new path
  // needs memory. A and B, whose statistics then exist, alternate in a
  // chain below the root.
  std::int64_t t = 0;
  for (int depth = 0; depth < 64; ++depth, t += 2) Enter(depth % 2 ? B : A, t, t + 1);
  for (int depth = 0; depth < 64; ++depth, t += 2) Exit(t, t + 1);
  ThreadProfile* record = OwnRecord();
  ASSERT_EQ(record->tree.NodeCount(), 64);

  failing_allocator::Arm(0, 1000);
  Enter(B, 1000, 1010);  // a new path, root -> B, without memory: to the root
  failing_allocator::Disarm();
  Enter(A, 1020, 1030);  // B -> A: memory again, but no call may skip B and
  Exit(1060, 1070);      // land on root -> A
  Exit(1080, 1090);
  EXPECT_EQ(record->tree.NodeCount(), 64);
  EXPECT_EQ(record->tree.ShorterPathCalls(), 2);
  EXPECT_EQ(NodeAt(record, {A})->calls, 1);
  EXPECT_EQ(record->tree.Root()->selfCycles, 30 + 20);

  Enter(B, 1100, 1110);  // now it has its node
  Exit(1120, 1130);
  ExpectNode(record, {B}, {1, 10, 10});
  EXPECT_EQ(record->tree.NodeCount(), 65);
}

TEST(CallTreeMemory, ANodeWithoutMemoryBooksItsCallToTheShorterPath) {
  CallTree tree;
  failing_allocator::Arm(0, 1000);
  EXPECT_EQ(tree.Child(tree.Root(), A, 100), tree.Root());
  failing_allocator::Disarm();
  EXPECT_EQ(tree.ShorterPathCalls(), 1);
  EXPECT_EQ(tree.NodeCount(), 0);

  CallTreeNode* a = tree.Child(tree.Root(), A, 100);
  ASSERT_NE(a, tree.Root());
  EXPECT_EQ(tree.Child(tree.Root(), A, 100), a);
  EXPECT_EQ(a->parent, tree.Root());
  // Filling the first chunk and index, then failing the next allocation.
  std::vector<CallTreeNode*> made;
  for (std::uint64_t i = 1; i < 64; ++i) made.push_back(tree.Child(a, 0x150000000 + i, 100));
  EXPECT_EQ(tree.NodeCount(), 64);
  failing_allocator::Arm(0, 1000);
  EXPECT_EQ(tree.Child(a, B, 100), a);
  EXPECT_GT(failing_allocator::Failures(), 0);
  failing_allocator::Disarm();
  EXPECT_EQ(tree.ShorterPathCalls(), 2);
  for (std::uint64_t i = 1; i < 64; ++i) EXPECT_EQ(tree.Child(a, 0x150000000 + i, 100), made[i - 1]);
  EXPECT_NE(tree.Child(a, B, 100), a);
  EXPECT_EQ(tree.NodeCount(), 65);
}

}  // namespace
