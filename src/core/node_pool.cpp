#include "core/node_pool.h"

namespace zelk::core {

namespace {

std::size_t server_text_capacity(const ServerMembers& n) noexcept {
  return n.host.heap_capacity() + n.database_product.heap_capacity() +
         n.database_name.heap_capacity() + n.operation.heap_capacity();
}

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
      return server_text_capacity(n) + n.target.heap_capacity() + n.sql.heap_capacity();
    }
    case NodeKind::Cache:
      return server_text_capacity(static_cast<const CacheNode&>(node));
  }
  return 0;
}

}  // namespace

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
  take_given_back();
  for (auto& free : free_) {
    for (StackNode* node : free) delete_node(node);
  }
}

void NodePool::release_tree(StackNode* root) noexcept {
  if (!root) return;
  root->next_sibling = nullptr;
  release_chain(root);
}

void NodePool::give_back(StackNode* root) noexcept {
  if (!root) return;
  StackNode* head = given_back_.load(std::memory_order_relaxed);
  do {
    root->next_sibling = head;
  } while (!given_back_.compare_exchange_weak(head, root, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void NodePool::take_given_back() noexcept {
  // One taker at a time (the writer lock), and it takes the whole list, so
  // no record can be taken twice.
  if (StackNode* roots = given_back_.exchange(nullptr, std::memory_order_acquire)) {
    release_chain(roots);
  }
}

void NodePool::release_chain(StackNode* roots) noexcept {
  // A worklist threaded through next_sibling: each released node hands its
  // children to the list, so depth costs no stack.
  StackNode* pending = roots;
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
