#pragma once
// Memory for a thread's record: on cache lines of its own, so that no two
// threads' hot data share a line, and the arena the record's map nodes come
// from, with the allocator the maps take them through.
#include <cstddef>

#include "platform/compiler.h"

// Memory on cache lines of its own: `bytes` from a line boundary, with no
// other allocation in its first or last line, so that no two threads' hot
// data share a line. Through the ordinary operator new, which throws
// std::bad_alloc when memory cannot be had.
void* AllocateOwnLines(std::size_t bytes);
void FreeOwnLines(void* memory) noexcept;

// Where a record's map nodes come from: blocks on lines of their own, so
// that no other thread's data shares a line with them, the nodes packed
// inside (a node on lines of its own each would take three times the
// memory, and the caches with it). A thread's first few nodes get a block
// each, so that a thread of a few functions reserves no more; later ones
// come many to a block. Nodes are given back only all at once (Release),
// when the maps have been emptied.
class NodeArena {
 public:
  NodeArena() = default;
  ~NodeArena() { Release(); }
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // std::bad_alloc when memory cannot be had.
  void* Allocate(std::size_t bytes);
  void Release() noexcept;

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kBlockBytes = 65536;
  static constexpr int kSmallBlocks = 16;  // the first nodes, a block each

  Block* blocks_ = nullptr;
  unsigned char* free_ = nullptr;  // in the newest block
  std::size_t left_ = 0;
  int blockCount_ = 0;
};

// For the record's ordered maps: nodes from the record's arena; without one
// (a map made elsewhere, as tests do), each node on lines of its own.
template <typename T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator() = default;
  explicit ArenaAllocator(NodeArena* nodes) : arena(nodes) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}
  TUPO_NEVER_INSTRUMENT T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(arena != nullptr ? arena->Allocate(bytes) : AllocateOwnLines(bytes));
  }
  TUPO_NEVER_INSTRUMENT void deallocate(T* memory, std::size_t) noexcept {
    if (arena == nullptr) FreeOwnLines(memory);  // arena nodes go with Release
  }
  // A copy of a record's map (a test's, say) takes its nodes from the heap,
  // never from the record's arena, which only the record's thread uses.
  ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
  template <typename U>
  bool operator!=(const ArenaAllocator<U>& other) const {
    return arena != other.arena;
  }

  NodeArena* arena = nullptr;
};
