#include "capture/call_tree.h"

#include <cstring>
#include <new>

#include "capture/node_arena.h"
#include "capture/thread_table.h"
#include "state/profiler_state.h"

namespace {

constexpr std::size_t kCacheLine = CallTree::kCacheLine;

// Memory on cache lines of their own, as for the record's other data;
// null without memory.
TUPO_NEVER_INSTRUMENT void* OwnLines(std::size_t bytes) {
  try {
    return AllocateOwnLines(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// A block of nodes, which follow the header, a line of its own, in the
// same allocation.
struct CallTree::Chunk {
  Chunk* next;
  std::size_t capacity;
  std::size_t used;
  CallTreeNode* Nodes() { return reinterpret_cast<CallTreeNode*>(reinterpret_cast<char*>(this) + kCacheLine); }
};

namespace {

// Chunks start small (most threads make few nodes) and double up to a
// size whose allocation stays well below a megabyte.
constexpr std::size_t kFirstChunkNodes = 64;
constexpr std::size_t kLargestChunkNodes = 16384;
constexpr std::size_t kFirstSlotCount = 128;

TUPO_NEVER_INSTRUMENT std::size_t SlotHash(const CallTreeNode* parent, std::uint64_t function) {
  std::uint64_t key = function ^ (reinterpret_cast<std::uintptr_t>(parent) * 0x9E3779B97F4A7C15ull);
  key ^= key >> 31;
  key *= 0xBF58476D1CE4E5B9ull;
  key ^= key >> 29;
  return static_cast<std::size_t>(key);
}

}  // namespace

CallTree::~CallTree() {
  for (Chunk* chunk = first_; chunk != nullptr;) {
    Chunk* next = chunk->next;
    FreeOwnLines(chunk);
    chunk = next;
  }
  FreeOwnLines(slots_);
}

TUPO_NEVER_INSTRUMENT CallTreeNode* CallTree::NewNode() {
  static_assert(sizeof(Chunk) <= kCacheLine, "a chunk's header fits its line");
  if (current_ == nullptr || current_->used == current_->capacity) {
    Chunk* next = current_ != nullptr ? current_->next : first_;
    if (next == nullptr) {
      std::size_t capacity = current_ != nullptr ? current_->capacity * 2 : kFirstChunkNodes;
      if (capacity > kLargestChunkNodes) capacity = kLargestChunkNodes;
      void* block = OwnLines(kCacheLine + capacity * sizeof(CallTreeNode));
      if (block == nullptr) return nullptr;
      next = static_cast<Chunk*>(block);
      next->next = nullptr;
      next->capacity = capacity;
      (current_ != nullptr ? current_->next : first_) = next;
    }
    next->used = 0;  // a chunk kept by Clear starts afresh
    current_ = next;
  }
  return new (current_->Nodes() + current_->used++) CallTreeNode;
}

// Doubles the index (or makes the first one) and puts every node back in.
TUPO_NEVER_INSTRUMENT bool CallTree::Grow() {
  const std::size_t count = slotCount_ == 0 ? kFirstSlotCount : slotCount_ * 2;
  auto slots = static_cast<CallTreeNode**>(OwnLines(count * sizeof(CallTreeNode*)));
  if (slots == nullptr) return false;
  std::memset(slots, 0, count * sizeof(CallTreeNode*));
  for (std::size_t i = 0; i < slotCount_; ++i) {
    CallTreeNode* node = slots_[i];
    if (node == nullptr) continue;
    std::size_t slot = SlotHash(node->parent, node->function) & (count - 1);
    while (slots[slot] != nullptr) slot = (slot + 1) & (count - 1);
    slots[slot] = node;
  }
  CallTreeNode** old = slots_;
  slots_ = slots;
  slotCount_ = count;
  FreeOwnLines(old);
  return true;
}

TUPO_NEVER_INSTRUMENT CallTreeNode* CallTree::Find(CallTreeNode* parent, std::uint64_t function) {
  CallTreeNode* last = parent->lastEntered;
  if (last != nullptr && last->function == function) return last;
  if (slotCount_ == 0) return nullptr;
  const std::size_t mask = slotCount_ - 1;
  for (std::size_t slot = SlotHash(parent, function) & mask;; slot = (slot + 1) & mask) {
    CallTreeNode* node = slots_[slot];
    if (node == nullptr) return nullptr;
    if (node->function == function && node->parent == parent) {
      parent->lastEntered = node;
      return node;
    }
  }
}

TUPO_NEVER_INSTRUMENT CallTreeNode* CallTree::Add(CallTreeNode* parent, std::uint64_t function, std::int64_t limit) {
  if (nodeCount_ >= limit) return Shortened(parent);
  if (static_cast<std::size_t>(nodeCount_ + 1) * 2 > slotCount_ && !Grow()) return Shortened(parent);
  CallTreeNode* node = NewNode();
  if (node == nullptr) return Shortened(parent);
  node->function = function;
  node->parent = parent;
  node->nextSibling = parent->firstChild;
  parent->firstChild = node;
  const std::size_t mask = slotCount_ - 1;
  std::size_t slot = SlotHash(parent, function) & mask;
  while (slots_[slot] != nullptr) slot = (slot + 1) & mask;
  slots_[slot] = node;
  nodeCount_ += 1;
  parent->lastEntered = node;
  return node;
}

void CallTree::Clear() {
  root_ = CallTreeNode{};
  nodeCount_ = 0;
  shorterPathCalls_ = 0;
  if (slots_ != nullptr) std::memset(slots_, 0, slotCount_ * sizeof(slots_[0]));
  current_ = first_;
  if (current_ != nullptr) current_->used = 0;
}

namespace {

TUPO_NEVER_INSTRUMENT CallTreeNode* NodeFor(ThreadProfile& record, CallFrame& parent, std::uint64_t function) {
  CallTreeNode* under = parent.node;
  if (under == nullptr) {
    // The sentinel is given the root at the first outermost call after the
    // frames were zeroed; any other frame without a node was entered while
    // the tree was off, and has no path to extend.
    if (&parent != &record.frames[0]) return nullptr;
    under = parent.node = record.tree.Root();
  } else if (&parent != &record.frames[0] && (&parent - 1)->node == under) {
    // The parent was booked to a shorter path: so is everything it calls,
    // or a later node would skip a level of the path it stands for.
    return record.tree.Shortened(under);
  }
  if (CallTreeNode* known = record.tree.Find(under, function)) return known;
  // A new path: made under the record's mark, so that an owner that ends in
  // the middle leaves the tree to be set aside (booking.h, rule 5).
  const RecordAddition adding(record, ThreadProfile::Inserting::kTreeNode);
  return record.tree.Add(under, function, gCaptureOptions.treeNodeLimit);
}

}  // namespace

TUPO_NEVER_INSTRUMENT void EnterCallTree(ThreadProfile& record, CallFrame& frame, std::uint64_t function) {
  frame.node = NodeFor(record, *(&frame - 1), function);
}
