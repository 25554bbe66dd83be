#include "core/nodes/node_pool.h"

#include <cstddef>
#include <cstdint>

namespace zelk::core {

namespace {

// Heap bytes a member holds, by its type.
std::size_t heap_bytes(const NodeText& text) noexcept {
  return text.heap_capacity();
}
std::size_t heap_bytes(std::uint16_t) noexcept {
  return 0;
}

// Heap bytes the record's texts hold.
std::size_t text_capacity(const StackNode& node) noexcept {
  return visit_node(node, [](const auto& record) noexcept {
    std::size_t total = 0;
    for_each_member(record,
                    [&](const auto&, const auto& value) noexcept { total += heap_bytes(value); });
    return total;
  });
}

}  // namespace

void delete_node(StackNode* node) noexcept {
  visit_node(*node, [](auto& record) noexcept { delete &record; });
}

NodePool::~NodePool() {
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    // A chained record has already handed over its children, so following next_sibling is enough;
    // the acquire pairs with give_back's release.
    for (StackNode* chain : {free_[kind], given_back_[kind].load(std::memory_order_acquire)}) {
      while (chain) {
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
    // The last kPrefetchDistance records put at the head, by count modulo the distance.
    std::array<StackNode*, kPrefetchDistance> recent{};
  };
  std::array<Chain, kKinds> chains{};
  // Room on each kind's free lists, read once: the counts sit on lines that a
  // push writes, and reading them for each node would pull those lines away
  // from the pushing thread's core at every push while this runs.
  std::array<std::size_t, kKinds> room{};
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    const std::size_t now_kept = kept(kind);
    room[kind] = now_kept < kMaxFreePerKind ? kMaxFreePerKind - now_kept : 0;
  }

  // A worklist threaded through next_sibling: each node hands its children
  // to the list, so depth costs no stack.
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
    const auto kind = static_cast<std::size_t>(node->kind);
    Chain& chain = chains[kind];
    if (chain.count >= room[kind] || text_capacity(*node) > kMaxKeptTextCapacity) {
      delete_node(node);
      continue;
    }
    node->next_sibling = chain.head;
    if (!chain.tail) chain.tail = node;
    chain.head = node;
    // The record put kPrefetchDistance places before this one lies that far
    // down the chain from it.
    StackNode*& farther = chain.recent[chain.count % kPrefetchDistance];
    set_ahead(node, farther);
    farther = node;
    ++chain.count;
  }

  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    Chain& chain = chains[kind];
    if (!chain.head) continue;
    given_[kind].fetch_add(chain.count, std::memory_order_relaxed);
    StackNode* head = given_back_[kind].load(std::memory_order_relaxed);
    do {
      chain.tail->next_sibling = head;
    } while (!given_back_[kind].compare_exchange_weak(head, chain.head, std::memory_order_release,
                                                      std::memory_order_relaxed));
  }
}

}  // namespace zelk::core
