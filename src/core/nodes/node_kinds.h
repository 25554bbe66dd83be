// Walking NodeRecords: how many kinds there are, each kind's name, the
// largest record, and visit_node, which hands a node to a generic callable
// as the record of its kind.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/nodes/stack_node.h"

namespace zelk::core {

namespace detail {

template <class List>
struct RecordTable;

template <class... Records>
struct RecordTable<RecordList<Records...>> {
  static constexpr std::size_t kCount = sizeof...(Records);
  template <std::size_t I>
  using At = std::tuple_element_t<I, std::tuple<Records...>>;

  static constexpr std::array<std::string_view, kCount> kNames{Records::kName...};
  static constexpr std::size_t kLargest = std::max({sizeof(Records)...});

  static consteval bool tags_match_places() {
    std::size_t place = 0;
    return ((static_cast<std::size_t>(Records::kKind) == place++) && ...);
  }
};

}  // namespace detail

using NodeRecordTable = detail::RecordTable<NodeRecords>;

inline constexpr std::size_t kNodeKinds = NodeRecordTable::kCount;
static_assert(NodeRecordTable::tags_match_places(), "NodeRecords must list the kinds in tag order");

// The record of kind number I.
template <std::size_t I>
using NodeRecordAt = NodeRecordTable::At<I>;

// The size of the largest record.
inline constexpr std::size_t kLargestNodeRecord = NodeRecordTable::kLargest;

// The kind's name as the document's "type" member writes it.
constexpr std::string_view node_kind_name(NodeKind kind) noexcept {
  return NodeRecordTable::kNames[static_cast<std::size_t>(kind)];
}

namespace detail {

// `Node` is StackNode or const StackNode; the record keeps its constness.
template <std::size_t I, class Node>
using RecordRef =
    std::conditional_t<std::is_const_v<Node>, const NodeRecordAt<I>&, NodeRecordAt<I>&>;

template <std::size_t I, class Result, class Node, class Visit>
inline Result visit_as(Node& node, Visit& visit) {
  if constexpr (I < kNodeKinds) {
    return visit(static_cast<RecordRef<I, Node>>(node));
  } else {
    __builtin_unreachable();  // no node has this tag
  }
}

}  // namespace detail

// visit(record) with `node` as the record of its kind. A plain switch on the
// tag, as one would write by hand, so that the compiler makes the same jump
// table; every kind's visit must return the same type.
template <class Node, class Visit>
inline decltype(auto) visit_node(Node& node, Visit&& visit) {
  static_assert(std::is_same_v<std::remove_const_t<Node>, StackNode>);
  static_assert(kNodeKinds <= 8, "visit_node has cases for eight kinds: add more");
  using Result = decltype(visit(std::declval<detail::RecordRef<0, Node>>()));
  switch (static_cast<std::size_t>(node.kind)) {
    case 0:
      return detail::visit_as<0, Result>(node, visit);
    case 1:
      return detail::visit_as<1, Result>(node, visit);
    case 2:
      return detail::visit_as<2, Result>(node, visit);
    case 3:
      return detail::visit_as<3, Result>(node, visit);
    case 4:
      return detail::visit_as<4, Result>(node, visit);
    case 5:
      return detail::visit_as<5, Result>(node, visit);
    case 6:
      return detail::visit_as<6, Result>(node, visit);
    default:
      return detail::visit_as<7, Result>(node, visit);
  }
}

}  // namespace zelk::core
