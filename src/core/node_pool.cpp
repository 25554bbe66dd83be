#include "core/node_pool.h"

namespace zelk::core {

namespace {

std::size_t text_capacity(const StackNode& node) noexcept {
  switch (node.kind) {
    case NodeKind::Func:
      return static_cast<const FuncNode&>(node).func_name.heap_capacity();
    case NodeKind::External: {
      auto& n = static_cast<const ExternalNode&>(node);
      return n.host.heap_capacity() + n.library.heap_capacity() + n.method.heap_capacity() +
             n.path.heap_capacity();
    }
    case NodeKind::Database: {
      auto& n = static_cast<const DatabaseNode&>(node);
      return n.host.heap_capacity() + n.database_product.heap_capacity() +
             n.database_name.heap_capacity() + n.operation.heap_capacity() +
             n.target.heap_capacity() + n.sql.heap_capacity();
    }
    case NodeKind::Cache: {
      auto& n = static_cast<const CacheNode&>(node);
      return n.host.heap_capacity() + n.database_product.heap_capacity() +
             n.database_name.heap_capacity() + n.operation.heap_capacity();
    }
  }
  return 0;
}

}  // namespace

void NodeReturn::operator()(StackNode* node) const noexcept {
  if (pool) {
    pool->release_tree(node);
  } else {
    // Without a pool there is nothing to recycle into; walk the tree the same way.
    NodePool scratch;
    scratch.release_tree(node);
  }
}

void delete_node(StackNode* node) noexcept {
  switch (node->kind) {
    case NodeKind::Func:
      delete static_cast<FuncNode*>(node);
      return;
    case NodeKind::External:
      delete static_cast<ExternalNode*>(node);
      return;
    case NodeKind::Database:
      delete static_cast<DatabaseNode*>(node);
      return;
    case NodeKind::Cache:
      delete static_cast<CacheNode*>(node);
      return;
  }
}

NodePool::~NodePool() {
  for (auto& free : free_) {
    for (StackNode* node : free) delete_node(node);
  }
}

void NodePool::release_tree(StackNode* root) noexcept {
  if (!root) return;
  // A worklist threaded through next_sibling: each released node hands its
  // children to the list, so depth costs no stack.
  root->next_sibling = nullptr;
  StackNode* pending = root;
  while (pending) {
    StackNode* node = pending;
    pending = node->next_sibling;
    if (StackNode* children = node->childrens.release()) {
      StackNode* tail = children;
      while (tail->next_sibling) tail = tail->next_sibling;
      tail->next_sibling = pending;
      pending = children;
    }
    recycle(node);
  }
}

void NodePool::recycle(StackNode* node) noexcept {
  auto& free = free_[static_cast<std::size_t>(node->kind)];
  if (free.size() < kMaxFreePerKind && text_capacity(*node) <= kMaxKeptTextCapacity) {
    try {
      node->next_sibling = nullptr;
      free.push_back(node);
      return;
    } catch (...) {
      // No room to remember it: give it back to the allocator instead.
    }
  }
  delete_node(node);
}

}  // namespace zelk::core
