#include "core/document/document_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/document/decimal_digits.h"
#include "core/document/float_format.h"
#include "core/nodes/node_kinds.h"

namespace zelk::core {

namespace {

// Fixed pieces are copied with their length known at compile time, which
// takes a few moves; numbers are written straight into the room that one
// `ensure` per node reserved.
template <std::size_t N>
char* put_literal(char* p, const char (&text)[N]) noexcept {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// Writes numbers; a double just written is copied from its earlier text
// instead of being formatted again: a leaf's own time is its duration, the
// same double, and most nodes of a tree are leaves.
class Numbers {
 public:
  char* put(char* p, double value) noexcept {
    if (!std::isfinite(value)) return put_literal(p, "null");
    const auto bits = std::bit_cast<std::uint64_t>(value);
    if (bits == last_bits_) {
      // A whole block: the longest text fits. The earlier text may lie
      // within the bytes written here, so the block is loaded whole before
      // it is stored: through a local block that takes a few moves, where
      // memmove is a call into the C library.
      char block[kCopied];
      // last_text_ is set with last_bits_, whose first value no finite
      // double has: never null here.
      // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
      std::memcpy(block, last_text_, kCopied);
      // p is the cursor of a buffer that ensure() sized: never null.
      // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
      std::memcpy(p, block, kCopied);
      return p + last_size_;
    }
    char* end = format_float(p, value);
    last_bits_ = bits;
    last_text_ = p;
    last_size_ = static_cast<std::size_t>(end - p);
    return end;
  }

 private:
  static constexpr std::size_t kCopied = 32;
  static_assert(kCopied <= kMaxFloatText);
  std::uint64_t last_bits_ = ~std::uint64_t{0};  // a NaN: never a finite value's bits
  const char* last_text_ = nullptr;
  std::size_t last_size_ = 0;
};

// `{"type":"<kind>","node_id":` for each kind, alone and after a comma (a
// later sibling), in slots of one size so that each is copied whole and the
// cursor moved by its length.
struct NodeHead {
  static constexpr std::size_t kSlot = 32;
  char text[kSlot];
  std::size_t size;
};

constexpr bool kind_names_fit() {
  const std::size_t fixed = std::string_view(R"(,{"type":"","node_id":)").size();
  for (std::size_t kind = 0; kind < kNodeKinds; ++kind) {
    if (fixed + node_kind_name(static_cast<NodeKind>(kind)).size() > NodeHead::kSlot) return false;
  }
  return true;
}
static_assert(kind_names_fit(), "a node kind's name is too long for its head's slot");

constexpr std::array<std::array<NodeHead, kNodeKinds>, 2> kNodeHeads = [] {
  std::array<std::array<NodeHead, kNodeKinds>, 2> heads{};
  for (const bool after_sibling : {false, true}) {
    for (std::size_t kind = 0; kind < kNodeKinds; ++kind) {
      NodeHead& slot = heads[after_sibling][kind];
      std::size_t size = 0;
      for (const std::string_view piece :
           {std::string_view(after_sibling ? "," : ""), std::string_view(R"({"type":")"),
            node_kind_name(static_cast<NodeKind>(kind)), std::string_view(R"(","node_id":)")}) {
        for (const char c : piece) slot.text[size++] = c;
      }
      slot.size = size;
    }
  }
  return heads;
}();

// What comes before the children: the head and the id.
constexpr std::size_t kHeadRoom = NodeHead::kSlot + kMaxDecimalText;

char* put_head(char* p, const StackNode& node, bool after_sibling) noexcept {
  const NodeHead& head = kNodeHeads[after_sibling][static_cast<std::size_t>(node.kind)];
  std::memcpy(p, head.text, NodeHead::kSlot);
  return put_decimal(p + head.size, node.node_id);
}

// What follows the children: the times and the count, keys of at most 16 bytes.
constexpr std::size_t kTimesRoom = 5 * 16 + 4 * kMaxFloatText + kMaxDecimalText;

char* put_times(char* p, const StackNode& node) noexcept {
  Numbers numbers;
  p = numbers.put(put_literal(p, R"(],"start_time":)"), node.start_time);
  p = numbers.put(put_literal(p, R"(,"end_time":)"), node.end_time);
  p = numbers.put(put_literal(p, R"(,"exclusive":)"), node.exclusive);
  p = put_decimal(put_literal(p, R"(,"node_count":)"), node.node_count);
  return numbers.put(put_literal(p, R"(,"duration":)"), node.duration);
}

template <std::size_t N>
void write_member(JsonBuffer& out, const char (&comma_key_colon)[N], std::string_view text) {
  out.ensure(N);
  out.cursor() = put_literal(out.cursor(), comma_key_colon);
  write_string(out, text);
}

// A member's value, by its type: a text as a JSON string, a port in decimal.
template <std::size_t N>
void write_value(JsonBuffer& out, const char (&comma_key_colon)[N], const NodeText& text) {
  write_member(out, comma_key_colon, text);
}

template <std::size_t N>
void write_value(JsonBuffer& out, const char (&comma_key_colon)[N], std::uint16_t port) {
  out.ensure(N + kMaxDecimalText);
  out.cursor() = put_decimal(put_literal(out.cursor(), comma_key_colon), port);
}

// The members of the node's kind, and its end.
void write_members(JsonBuffer& out, const StackNode& node) {
  visit_node(node, [&](const auto& record) {
    for_each_member(record,
                    [&](const auto& key, const auto& value) { write_value(out, key, value); });
  });
  out.append("}");
}

// A node with children: its head; the children come next.
void open_node(JsonBuffer& out, const StackNode& node, bool after_sibling) {
  out.ensure(kHeadRoom + 16);
  out.cursor() = put_literal(put_head(out.cursor(), node, after_sibling), R"(,"childrens":[)");
}

void close_node(JsonBuffer& out, const StackNode& node) {
  out.ensure(kTimesRoom);
  out.cursor() = put_times(out.cursor(), node);
  write_members(out, node);
}

// A node without children, as most of a tree's are: head and times at once.
void write_leaf(JsonBuffer& out, const StackNode& node, bool after_sibling) {
  out.ensure(kHeadRoom + 16 + kTimesRoom);
  char* p = put_literal(put_head(out.cursor(), node, after_sibling), R"(,"childrens":[)");
  out.cursor() = put_times(p, node);
  write_members(out, node);
}

// Nodes lie wherever the pool put them: the next sibling is fetched into
// the cache while this node is written, rather than waited for after it.
void prefetch_node(const StackNode* node) noexcept {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kLargest = kLargestNodeRecord;
  if (!node) return;
  const char* bytes = reinterpret_cast<const char*>(node);
  // One line more than the size needs: a node need not start a line.
  for (std::size_t offset = 0; offset < kLargest + kLine; offset += kLine) {
    __builtin_prefetch(bytes + offset);
  }
}

struct Cursor {
  const StackNode* node;
  const StackNode* next_child;
};

// Depth first without recursion: a node's children are written before the
// rest of its members, so each open node waits in `open` for its next child.
void write_tree(JsonBuffer& out, const StackNode& root, bool after_sibling,
                std::vector<Cursor>& open) {
  if (root.childrens.empty()) return write_leaf(out, root, after_sibling);
  open_node(out, root, after_sibling);
  open.push_back({&root, root.childrens.first()});
  while (!open.empty()) {
    Cursor& top = open.back();
    if (const StackNode* child = top.next_child) {
      const bool later = child != top.node->childrens.first();
      top.next_child = child->next_sibling;
      prefetch_node(top.next_child);
      if (child->childrens.empty()) {
        write_leaf(out, *child, later);
      } else {
        open_node(out, *child, later);
        open.push_back({child, child->childrens.first()});
      }
    } else {
      close_node(out, *top.node);
      open.pop_back();
    }
  }
}

}  // namespace

void write_number(JsonBuffer& out, double value) {
  out.ensure(kMaxFloatText);
  out.cursor() = Numbers().put(out.cursor(), value);
}

void write_document(const Transaction& txn, JsonBuffer& out) {
  out.clear();
  std::vector<Cursor> open;
  out.append(R"({"base_name":)");
  write_string(out, txn.base_name);
  out.append(R"(,"nodes_stack":[)");
  bool after_sibling = false;
  for (const StackNode* node : txn.nodes_stack) {
    write_tree(out, *node, after_sibling, open);
    after_sibling = true;
  }
  out.ensure(32 + kMaxDecimalText);
  out.cursor() =
      put_decimal(put_literal(out.cursor(), R"(],"trace_node_count":)"), txn.trace_node_count);
  write_member(out, R"(,"guid":)", txn.guid);
  write_member(out, R"(,"path":)", txn.path);
  out.append("}");
}

}  // namespace zelk::core
