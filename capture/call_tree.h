#pragma once
// Each thread's calling-context tree (tupo_options tree=on): one node for
// every distinct path of functions from the thread's outermost booked call,
// holding that path's closed calls and their exclusive and inclusive time.
// A recursive call is a child node like any other, so no node's inclusive
// time holds one of its own calls twice, and every node's times are exact.
//
// Every open frame knows its node: an entry finds or makes the child of its
// caller's node for the entered function, and the close of the frame books
// its times there, exactly as into the function's statistics. The frame
// stack, not the tree, says where the thread is.
//
// Who touches it: the tree belongs to its thread's record, and the record's
// owner changes it only inside its booking of an event; ClearCAP empties it
// and the report reads it under the record's guard (booking.h). Node memory
// comes from the tree's own arena, which only the owner grows (its
// allocations come from the owner thread, away from other threads' data);
// emptying keeps the memory for the next capture, and it is released with
// the record at unload.
//
// Why a hash of (parent, function) and not a list of children per node:
// the lookup is on every entry event, and a node may have thousands of
// callees (a dispatcher); children are linked as well, for the report,
// which sorts them then. Each node remembers the child entered last, which
// a loop enters again without the lookup.
#include <cstddef>
#include <cstdint>

#include "platform/compiler.h"

struct CallFrame;
struct ThreadProfile;

struct CallTreeNode {
  std::uint64_t function = 0;  // entry address; 0 in the root
  CallTreeNode* parent = nullptr;
  CallTreeNode* firstChild = nullptr;  // the most recently made child first
  CallTreeNode* nextSibling = nullptr;
  CallTreeNode* lastEntered = nullptr;  // the child found last: a loop calls the same one again
  std::int64_t calls = 0;       // closed calls on this path
  std::int64_t selfCycles = 0;  // their exclusive time
  std::int64_t hierCycles = 0;  // their inclusive time
};

class CallTree {
 public:
  // The memory the tree reads and writes on every call is kept off other
  // threads' cache lines: a write there would take the line from them, or
  // theirs from the tree, each time.
  static constexpr std::size_t kCacheLine = 64;

  CallTree() = default;
  ~CallTree();  // releases the arena and the index
  CallTree(const CallTree&) = delete;
  CallTree& operator=(const CallTree&) = delete;

  // The thread's outermost level, not a call: its children are the
  // outermost calls (depth 1). Never counted, never printed.
  CallTreeNode* Root() { return &root_; }
  const CallTreeNode* Root() const { return &root_; }

  // Nodes below the root.
  std::int64_t NodeCount() const { return nodeCount_; }
  // Calls whose path had no node of its own (the tree was full, or memory
  // for a node could not be had): booked to their deepest existing node.
  std::int64_t ShorterPathCalls() const { return shorterPathCalls_; }
  // Whether there is anything to report.
  bool Collected() const { return nodeCount_ > 0 || shorterPathCalls_ > 0; }

  // The child of `parent` for `function`, or null when it has none yet.
  CallTreeNode* Find(CallTreeNode* parent, std::uint64_t function);
  // Makes that child. When the tree holds `limit` nodes already, or memory
  // runs out, `parent` itself: the call is counted as one booked to a
  // shorter path. Only the owner calls these.
  CallTreeNode* Add(CallTreeNode* parent, std::uint64_t function, std::int64_t limit);
  // The one or the other.
  CallTreeNode* Child(CallTreeNode* parent, std::uint64_t function, std::int64_t limit) {
    CallTreeNode* known = Find(parent, function);
    return known != nullptr ? known : Add(parent, function, limit);
  }
  // Counts a call of a path that has no node of its own.
  CallTreeNode* Shortened(CallTreeNode* deepest) {
    shorterPathCalls_ += 1;
    return deepest;
  }

  // Empties the tree and keeps its memory.
  void Clear();

 private:
  struct Chunk;
  CallTreeNode* NewNode();
  bool Grow();

  CallTreeNode root_;
  std::int64_t nodeCount_ = 0;
  std::int64_t shorterPathCalls_ = 0;
  // The index: open addressing over node pointers, a power of two in size,
  // at most half full.
  CallTreeNode** slots_ = nullptr;
  std::size_t slotCount_ = 0;
  // The arena: chunks of growing size, in a list; `current_` is the one
  // nodes are taken from, those after it are free (kept by Clear).
  Chunk* first_ = nullptr;
  Chunk* current_ = nullptr;
  // The fields above are read on every entry; the index and the chunks lie
  // on cache lines of their own. Whatever the heap puts after the record,
  // another thread's data perhaps, stays off the line these end on.
  char padding_[kCacheLine];
};

// The two moments the time attribution tells the tree of, both on the
// record's owner while it books.

// `frame`, the record's top, was pushed for `function`: gives it its node.
// None (null) when its parent has none (entered while the tree was off).
// With the tree off nothing sets a frame's node, so it stays null from the
// zeroing of the frames.
void EnterCallTree(ThreadProfile& record, CallFrame& frame, std::uint64_t function);

// `node`, the node of a frame whose exclusive and inclusive times are
// complete, takes them as the frame closes above a frame whose node is
// `parentNode`. A frame booked to a shorter path shares its parent's node,
// which gets only its exclusive time: the parent's own close brings the
// inclusive time. Inline, so that the close, which calls nothing else,
// stays a function the compiler sees through.
TUPO_NEVER_INSTRUMENT inline void CloseCallTreeNode(CallTreeNode* node, const CallTreeNode* parentNode,
                                                    std::int64_t selfCycles, std::int64_t hierCycles) {
  node->selfCycles += selfCycles;
  if (node == parentNode) return;  // booked to a shorter path
  node->calls += 1;
  node->hierCycles += hierCycles;
}
