// Recycles node records so that a push does not pay for malloc and free.
//
// acquire and release_tree run under the transaction cache's writer lock, so
// the free lists need no lock of their own. give_back may run on any thread
// (an ended transaction is freed wherever its owner drops it): it only links
// the tree onto a lock-free list that the next acquire takes in.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "core/stack_node.h"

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
  template <class Node>
  Node* acquire() {
    auto& free = free_[static_cast<std::size_t>(Node::kKind)];
    if (free.empty()) take_given_back();
    if (!free.empty()) {
      StackNode* node = free.back();
      free.pop_back();
      return static_cast<Node*>(node);
    }
    return new Node();
  }

  // Releases `root`, its children and their subtrees without recursion.
  void release_tree(StackNode* root) noexcept;

  // The same from any thread, without waiting: the records are recycled by a
  // later acquire.
  void give_back(StackNode* root) noexcept;

 private:
  // Releases every tree given back so far.
  void take_given_back() noexcept;
  void release_chain(StackNode* roots) noexcept;
  void recycle(StackNode* node) noexcept;

  std::array<std::vector<StackNode*>, 4> free_;
  // Roots linked through next_sibling.
  std::atomic<StackNode*> given_back_{nullptr};
};

// Deletes a record through its real type.
void delete_node(StackNode* node) noexcept;

}  // namespace zelk::core
