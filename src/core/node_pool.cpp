/*
 * Sorts released node records into those kept for reuse and those deleted. give_back takes a tree
 * apart, gathers its records in one private chain per kind and pushes each chain onto that kind's
 * shared list in a single atomic step. The destructor empties both the free lists and the shared
 * ones. All these chains are linked through next_sibling, so a record can be in only one of them
 * at a time.
 */
#include "core/node_pool.h"

#include <cstddef>

namespace zelk::core {

namespace {

std::size_t server_text_capacity(const ServerMembers& n) noexcept {
  return n.host.heap_capacity() + n.database_product.heap_capacity() +
         n.database_name.heap_capacity() + n.operation.heap_capacity();
}

// Counts buffer capacity, not text length: a recycled record keeps a large buffer even when its
// present text is short.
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

// The kind alone selects the type to delete, so it must match the type the record was created
// with. A kind without a case here would leak its records.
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
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    // The acquire load pairs with the release push in give_back, making the links written by other
    // threads visible here.
    for (StackNode* chain : {free_[kind], given_back_[kind].load(std::memory_order_acquire)}) {
      while (chain) {
        // Read before the record, and the link inside it, is gone.
        StackNode* next = chain->next_sibling;
        delete_node(chain);
        chain = next;
      }
    }
  }
}

void NodePool::give_back(StackNode* root) noexcept {
  if (!root) return;
  struct Chain {
    StackNode* head = nullptr;
    StackNode* tail = nullptr;
    std::size_t count = 0;
  };
  // Private to this call, so filling the chains needs no atomics.
  std::array<Chain, kKinds> chains{};

  // A worklist threaded through next_sibling: each node hands its children
  // to the list, so depth costs no stack.
  root->next_sibling = nullptr;
  StackNode* pending = root;
  while (pending) {
    StackNode* node = pending;
    // The successor is saved first, because the node is relinked or deleted below.
    pending = node->next_sibling;
    if (StackNode* children = node->childrens.release()) {
      // Puts the children in front of the waiting nodes. With A over B and C, and B over D, the
      // list runs A; then B, C; then D, C.
      StackNode* tail = children;
      while (tail->next_sibling) tail = tail->next_sibling;
      tail->next_sibling = pending;
      pending = children;
    }
    const auto kind = static_cast<std::size_t>(node->kind);
    Chain& chain = chains[kind];
    // `chain.count` adds the records this call holds but has not published: with 4090 kept and 6
    // chained, the next one is deleted. Text capacity of exactly 1024 is still kept.
    if (kept(kind) + chain.count >= kMaxFreePerKind ||
        text_capacity(*node) > kMaxKeptTextCapacity) {
      delete_node(node);
      continue;
    }
    node->next_sibling = chain.head;
    // Records are added at the head, so the first one stays the tail, where the shared list is
    // attached later.
    if (!chain.tail) chain.tail = node;
    chain.head = node;
    ++chain.count;
  }

  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    Chain& chain = chains[kind];
    if (!chain.head) continue;
    // Counted before the push, so a thread that acquires the chain also sees its records counted.
    given_[kind].fetch_add(chain.count, std::memory_order_relaxed);
    StackNode* head = given_back_[kind].load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads `head`, so the tail must be linked again on each try.
      chain.tail->next_sibling = head;
    } while (!given_back_[kind].compare_exchange_weak(head, chain.head, std::memory_order_release,
                                                      std::memory_order_relaxed));
  }
}

}  // namespace zelk::core
