// Trace node records: one timed call inside a transaction.
//
// `StackNode` is the common head of the records (the tagged union of the
// kinds); the kind tag says which record a StackNode* really is. Nodes live in
// exactly one list at a time, a transaction's stack or a parent's children,
// and are handed around as raw pointers owned by that list.
//
// Each record is the whole description of its kind: its tag, its name in the
// document and its own members in document order (`Members`). The document
// writer, the size estimate, the pool's text limit and deletion all walk
// these (through node_kinds.h); `NodeRecords` at the end lists the kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/nodes/node_blocks.h"
#include "core/nodes/node_members.h"
#include "core/nodes/node_text.h"

namespace zelk::core {

// The tag of each record; its value is the record's place in NodeRecords.
enum class NodeKind : std::uint8_t { Func, External, Database, Cache };

struct StackNode;

// A node's children in the order they were closed; linked through the
// children themselves so that appending never allocates.
class ChildList {
 public:
  bool empty() const noexcept { return first_ == nullptr; }
  StackNode* first() const noexcept { return first_; }
  inline void append(StackNode* child) noexcept;
  // Hands the whole chain to the caller and leaves the list empty.
  StackNode* release() noexcept {
    StackNode* chain = first_;
    first_ = last_ = nullptr;
    return chain;
  }

 private:
  StackNode* first_ = nullptr;
  StackNode* last_ = nullptr;
};

struct StackNode {
  explicit StackNode(NodeKind k) noexcept : kind(k) {}
  StackNode(const StackNode&) = delete;
  StackNode& operator=(const StackNode&) = delete;

  // Every record of every kind is carved from node blocks (see node_blocks.h)
  // by the pool that hands it out. A record is deleted through its real type,
  // so `size` is its own.
  static void* operator new(std::size_t size, node_blocks::Carver& carver) {
    return carver.carve(size);
  }
  static void operator delete(void* record, std::size_t size) noexcept {
    node_blocks::release(record, size);
  }

  // Resets the common fields for a node that starts now.
  void open(std::uint64_t id, double start) noexcept {
    node_id = id;
    childrens.release();
    next_sibling = nullptr;
    start_time = start;
    end_time = exclusive = duration = minus_children = 0.0;
    node_count = 0;
  }

  // Fills end_time, duration and exclusive for an end timestamp. A node may be
  // closed more than once (the root is): each close starts from minus_children,
  // so its own time never exceeds its duration.
  void close(double end) noexcept;

  // Takes a closed child's time out of this node's own time.
  void add_closed_child(StackNode* child) noexcept {
    minus_children -= child->duration;
    exclusive -= child->duration;
    childrens.append(child);
  }

  const NodeKind kind;
  std::uint64_t node_id = 0;
  ChildList childrens;
  double start_time = 0.0;
  double end_time = 0.0;
  double exclusive = 0.0;
  std::uint8_t node_count = 0;
  double duration = 0.0;
  // 0.0 minus the durations of the children closed into this node so far.
  double minus_children = 0.0;
  StackNode* next_sibling = nullptr;  // link inside the parent's ChildList
};

inline void ChildList::append(StackNode* child) noexcept {
  child->next_sibling = nullptr;
  if (last_) {
    last_->next_sibling = child;
  } else {
    first_ = child;
  }
  last_ = child;
}

struct FuncNode : StackNode {
  static constexpr NodeKind kKind = NodeKind::Func;
  static constexpr std::string_view kName = "Func";
  FuncNode() noexcept : StackNode(kKind) {}
  NodeText func_name;
  using Members = MemberList<Member<"func_name", &FuncNode::func_name>>;
};

struct ExternalNode : StackNode {
  static constexpr NodeKind kKind = NodeKind::External;
  static constexpr std::string_view kName = "External";
  ExternalNode() noexcept : StackNode(kKind) {}
  NodeText host;
  std::uint16_t port = 0;
  NodeText library;
  NodeText method;
  NodeText path;
  using Members =
      MemberList<Member<"host", &ExternalNode::host>, Member<"port", &ExternalNode::port>,
                 Member<"library", &ExternalNode::library>, Member<"method", &ExternalNode::method>,
                 Member<"path", &ExternalNode::path>>;
};

// The members database and cache nodes share, in document order.
struct ServerMembers {
  NodeText host;
  std::uint16_t port = 0;
  NodeText database_product;
  NodeText database_name;
  NodeText operation;
  using Members =
      MemberList<Member<"host", &ServerMembers::host>, Member<"port", &ServerMembers::port>,
                 Member<"database_product", &ServerMembers::database_product>,
                 Member<"database_name", &ServerMembers::database_name>,
                 Member<"operation", &ServerMembers::operation>>;
};

struct DatabaseNode : StackNode, ServerMembers {
  static constexpr NodeKind kKind = NodeKind::Database;
  static constexpr std::string_view kName = "Database";
  DatabaseNode() noexcept : StackNode(kKind) {}
  NodeText target;
  NodeText sql;
  using Members =
      JoinedMembers<ServerMembers::Members, MemberList<Member<"target", &DatabaseNode::target>,
                                                       Member<"sql", &DatabaseNode::sql>>>::type;
};

struct CacheNode : StackNode, ServerMembers {
  static constexpr NodeKind kKind = NodeKind::Cache;
  static constexpr std::string_view kName = "Cache";
  CacheNode() noexcept : StackNode(kKind) {}
  using Members = ServerMembers::Members;
};

template <class... Records>
struct RecordList {};

// Every node kind, in NodeKind order. A new kind is a record above (with its
// tag, name and members), its place here, a builder in node_builders.* and
// a module function.
using NodeRecords = RecordList<FuncNode, ExternalNode, DatabaseNode, CacheNode>;

}  // namespace zelk::core
