/*
 * Estimates the length of a transaction's JSON text without producing it, adding fixed allowances
 * for keys, punctuation and numbers to the lengths of the texts. A walk over the node tree charges
 * each node a common part plus a part chosen by its kind. Escapes are not counted and number
 * widths are assumed, so the result is no upper bound.
 */
#include "core/document_size.h"

#include <string_view>
#include <vector>

namespace zelk::core {

namespace {

// {"base_name":"","nodes_stack":[],"trace_node_count":255,"guid":"","path":""}
constexpr std::size_t kTransactionBytes = 77;
// {"type":"Database","node_id":…,"childrens":[],"start_time":…,"end_time":…,
// "exclusive":…,"node_count":0,"duration":…} and a separating comma, with a
// 15-digit id and 18-character times.
constexpr std::size_t kCommonNodeBytes = 100 + 15 + 4 * 18;
// The kind's own members, quotes and separators, without their texts.
constexpr std::size_t kFuncBytes = 15;           // ,"func_name":""
constexpr std::size_t kExternalBytes = 51 + 5;   // ,"host":"","port":…,"library":"",…
constexpr std::size_t kServerBytes = 76 + 5;     // ,"host":"","port":…,"database_product":"",…
constexpr std::size_t kDatabaseExtraBytes = 21;  // ,"target":"","sql":""

std::size_t server_texts(const ServerMembers& n) {
  return n.host.view().size() + n.database_product.view().size() + n.database_name.view().size() +
         n.operation.view().size();
}

std::size_t node_bytes(const StackNode& node) {
  // The casts are unchecked, so kind must match the object's real type. A Func node named "main"
  // adds 15 + 4 = 19 here, 206 with the common 187.
  switch (node.kind) {
    case NodeKind::Func:
      return kFuncBytes + static_cast<const FuncNode&>(node).func_name.view().size();
    case NodeKind::External: {
      auto& n = static_cast<const ExternalNode&>(node);
      return kExternalBytes + n.host.view().size() + n.library.view().size() +
             n.method.view().size() + n.path.view().size();
    }
    case NodeKind::Database: {
      auto& n = static_cast<const DatabaseNode&>(node);
      return kServerBytes + kDatabaseExtraBytes + server_texts(n) + n.target.view().size() +
             n.sql.view().size();
    }
    case NodeKind::Cache:
      return kServerBytes + server_texts(static_cast<const CacheNode&>(node));
  }
  // Reached only by a kind outside the four cases; such a node still counts its common bytes.
  return 0;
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
      // Only the head of a child list is pushed, as the sibling loop reaches the rest; pushing
      // every child would count nodes repeatedly.
      if (const StackNode* child = node->childrens.first()) pending.push_back(child);
    }
  }
  return total;
}

}  // namespace zelk::core
