// Recycles node records so that a push does not pay for malloc and free.
//
// Every use happens under the transaction cache's writer lock (or on one
// thread in tests), so the pool needs no lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/stack_node.h"

namespace zelk::core {

class NodePool;

// Gives a node and its whole subtree back to its pool.
struct NodeReturn {
  NodePool* pool = nullptr;
  void operator()(StackNode* node) const noexcept;
};
using NodeOwner = std::unique_ptr<StackNode, NodeReturn>;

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
    if (!free.empty()) {
      StackNode* node = free.back();
      free.pop_back();
      return static_cast<Node*>(node);
    }
    return new Node();
  }

  template <class Node>
  NodeOwner own(Node* node) noexcept {
    return NodeOwner(node, NodeReturn{this});
  }

  // Releases `root`, its children and their subtrees without recursion.
  void release_tree(StackNode* root) noexcept;

 private:
  void recycle(StackNode* node) noexcept;

  std::array<std::vector<StackNode*>, 4> free_;
};

// Deletes a record through its real type.
void delete_node(StackNode* node) noexcept;

}  // namespace zelk::core
