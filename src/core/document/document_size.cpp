#include "core/document/document_size.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/nodes/node_kinds.h"

namespace zelk::core {

namespace {

// {"base_name":"","nodes_stack":[],"trace_node_count":255,"guid":"","path":""}
constexpr std::size_t kTransactionBytes = 77;
// {"type":"Database","node_id":…,"childrens":[],"start_time":…,"end_time":…,
// "exclusive":…,"node_count":0,"duration":…} and a separating comma, with a
// 15-digit id and 18-character times.
constexpr std::size_t kCommonNodeBytes = 100 + 15 + 4 * 18;

// The bytes of a member's value as written: a text as it is, with its quotes
// (escapes not counted); a port at its widest.
std::size_t value_bytes(const NodeText& text) noexcept {
  return text.view().size() + 2;
}
std::size_t value_bytes(std::uint16_t) noexcept {
  return 5;
}

// The kind's own members: their keys, exact, and their values.
std::size_t node_bytes(const StackNode& node) noexcept {
  return visit_node(node, [](const auto& record) noexcept {
    std::size_t total = 0;
    for_each_member(record, [&]<std::size_t N>(const char(&)[N], const auto& value) noexcept {
      total += N - 1 + value_bytes(value);
    });
    return total;
  });
}

}  // namespace

std::size_t estimate_document_bytes(const Transaction& txn) {
  std::size_t total = kTransactionBytes + txn.base_name.size() + txn.guid.size() + txn.path.size();
  // Depth first without recursion; siblings are reached through their links.
  std::vector<const StackNode*> pending(txn.nodes_stack.begin(), txn.nodes_stack.end());
  while (!pending.empty()) {
    const StackNode* node = pending.back();
    pending.pop_back();
    for (; node != nullptr; node = node->next_sibling) {
      total += kCommonNodeBytes + node_bytes(*node);
      if (const StackNode* child = node->childrens.first()) pending.push_back(child);
    }
  }
  return total;
}

}  // namespace zelk::core
