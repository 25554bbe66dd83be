// Recycles node records so that a push does not pay for malloc and free.
//
// acquire runs under the transaction cache's writer lock; give_back runs on
// any thread (an ended transaction is freed wherever the output worker writes
// it). The giver does the walking: it sorts a whole tree into one chain per
// kind and hands each chain over with one compare-exchange, so a push that
// finds its free list empty takes a whole chain in one exchange. It also
// has each record name the one kPrefetchDistance places further down its
// chain, so that a push asks for the lines of a record it takes later.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/nodes/node_blocks.h"
#include "core/nodes/node_kinds.h"
#include "core/nodes/stack_node.h"
#include "core/nodes/write_prefetch.h"

namespace zelk::core {

class NodePool {
 public:
  // Free records kept per kind; beyond it they go back to the allocator.
  static constexpr std::size_t kMaxFreePerKind = 4096;
  // Records whose texts took more heap than this are not kept, so a few huge SQL texts
  // do not stay pinned in the free lists.
  static constexpr std::size_t kMaxKeptTextCapacity = 1024;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool();

  // A record of kind Node with stale contents; the caller opens and fills it.
  // Only one thread at a time (the writer lock's holder).
  template <class Node>
  Node* acquire() {
    constexpr auto kind = static_cast<std::size_t>(Node::kKind);
    StackNode* node = free_[kind];
    // Looked at before it is taken: while nothing comes back (the pool is
    // filling) a locked exchange at every push would cost more than the carve.
    if (!node && given_back_[kind].load(std::memory_order_relaxed)) {
      node = given_back_[kind].exchange(nullptr, std::memory_order_acquire);
    }
    if (!node) return new (carver_) Node();
    free_[kind] = node->next_sibling;
    // Records come back from the thread that freed them, still in that
    // thread's core, and a line can take longer to come over than a push
    // takes: each free record names the one kPrefetchDistance places further
    // down its chain, whose lines are asked for now, pushes ahead of its use.
    if (const StackNode* ahead = ahead_of(node)) prefetch_for_write(ahead, sizeof(Node));
    // Only the lock's holder writes `taken_`: a load and a store, no
    // read-modify-write on the push path.
    taken_[kind].store(taken_[kind].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return static_cast<Node*>(node);
  }

  // Takes back `root`, its children and their subtrees, from any thread,
  // without recursion and without waiting for the writer lock.
  void give_back(StackNode* root) noexcept;

 private:
  static constexpr std::size_t kKinds = kNodeKinds;
  // How many records ahead of its use a free record's lines are asked for.
  static constexpr std::size_t kPrefetchDistance = 8;

  // A free record's node_id holds the record kPrefetchDistance places further
  // down its chain (null near the chain's end): open() sets it again.
  static StackNode* ahead_of(const StackNode* record) noexcept {
    return reinterpret_cast<StackNode*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(record->node_id));
  }
  static void set_ahead(StackNode* record, const StackNode* ahead) noexcept {
    record->node_id = reinterpret_cast<std::uintptr_t>(ahead);
  }

  // Records kept now, free or given back: read on the giver's side, so
  // approximate while a push runs, which is all a cap needs.
  std::size_t kept(std::size_t kind) const noexcept {
    return given_[kind].load(std::memory_order_relaxed) -
           taken_[kind].load(std::memory_order_relaxed);
  }

  // The lock holder's fields and the givers' on lines of their own: a giver
  // runs on another core while pushes go on, and a line both write would
  // move between the two cores at every push.
  alignas(kCacheLine) node_blocks::Carver carver_;  // new records; the lock holder's own
  std::array<StackNode*, kKinds> free_{};           // the lock holder's own chains
  std::array<std::atomic<std::size_t>, kKinds> taken_{};
  alignas(kCacheLine) std::array<std::atomic<StackNode*>, kKinds> given_back_{};
  std::array<std::atomic<std::size_t>, kKinds> given_{};
};

// Deletes a record through its real type.
void delete_node(StackNode* node) noexcept;

}  // namespace zelk::core
