/*
 * Turns a transaction and its trees of nodes into one compact JSON text inside a JsonBuffer.
 * write_document writes the outer object and passes each root to write_tree, which calls open_node
 * before a node's children and close_node after them. Those two lean on write_string for escaped
 * text and on the two number writers. Unchecked writes to the buffer follow an `ensure` that
 * covers them. The key literals carry their own commas, quotes and brackets, so the order of the
 * calls is what keeps the JSON valid.
 */
#include "core/document_writer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/float_format.h"

namespace zelk::core {

namespace {

// 0: copy as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  // The short escapes must come after the loop, as they overwrite its 'u': 0x0A ends up as 'n'
  // while 0x01 keeps 'u'. Bytes from 0x80 up stay 0, so multi-byte characters are copied
  // unchanged.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr std::size_t kMaxUnsignedText = 20;  // 18446744073709551615

// Two digits at a time from the back.
void write_unsigned(JsonBuffer& out, std::uint64_t value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char text[kMaxUnsignedText];
  char* end = text + kMaxUnsignedText;
  char* p = end;
  // 12345 puts down "45", then "23", and leaves 1 for the single-digit branch below. The pair 45
  // starts at index 90 of kPairs.
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  // Here the value is below 100. A 0 passed in skips the loop and still gets its one digit from
  // the else branch.
  if (value >= 10) {
    const auto pair = static_cast<unsigned>(value) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  // Reserves for the longest number, since this `put` does not check for room.
  out.ensure(kMaxUnsignedText);
  out.put(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// Leaves the children's array and the object open; close_node has to follow once the children are
// written. The kind's name goes in unescaped, so it must hold no quote, backslash or control
// character.
void open_node(JsonBuffer& out, const StackNode& node) {
  out.append(R"({"type":")");
  out.append(node_kind_name(node.kind));
  out.append(R"(","node_id":)");
  write_unsigned(out, node.node_id);
  out.append(R"(,"childrens":[)");
}

// Only `text` is escaped. The key literal is copied as it stands and must bring its leading comma,
// quotes and colon.
void write_member(JsonBuffer& out, std::string_view comma_key_colon, std::string_view text) {
  out.append(comma_key_colon);
  write_string(out, text);
}

void write_host_port(JsonBuffer& out, std::string_view host, std::uint16_t port) {
  write_member(out, R"(,"host":)", host);
  out.append(R"(,"port":)");
  write_unsigned(out, port);
}

// The members database and cache nodes share, in their order.
template <class ServerNode>
void write_server_members(JsonBuffer& out, const ServerNode& n) {
  write_host_port(out, n.host, n.port);
  write_member(out, R"(,"database_product":)", n.database_product);
  write_member(out, R"(,"database_name":)", n.database_name);
  write_member(out, R"(,"operation":)", n.operation);
}

// Begins with the bracket that ends the array open_node left open, so it must run after the last
// child and once per open_node.
void close_node(JsonBuffer& out, const StackNode& node) {
  out.append(R"(],"start_time":)");
  write_number(out, node.start_time);
  out.append(R"(,"end_time":)");
  write_number(out, node.end_time);
  out.append(R"(,"exclusive":)");
  write_number(out, node.exclusive);
  out.append(R"(,"node_count":)");
  write_unsigned(out, node.node_count);
  out.append(R"(,"duration":)");
  write_number(out, node.duration);

  // The casts trust `kind` to match the record's real type. A kind without a case here would still
  // give valid JSON, but without its own members.
  switch (node.kind) {
    case NodeKind::Func: {
      auto& n = static_cast<const FuncNode&>(node);
      write_member(out, R"(,"func_name":)", n.func_name);
      break;
    }
    case NodeKind::External: {
      auto& n = static_cast<const ExternalNode&>(node);
      write_host_port(out, n.host, n.port);
      write_member(out, R"(,"library":)", n.library);
      write_member(out, R"(,"method":)", n.method);
      write_member(out, R"(,"path":)", n.path);
      break;
    }
    case NodeKind::Database: {
      auto& n = static_cast<const DatabaseNode&>(node);
      write_server_members(out, n);
      write_member(out, R"(,"target":)", n.target);
      write_member(out, R"(,"sql":)", n.sql);
      break;
    }
    case NodeKind::Cache: {
      write_server_members(out, static_cast<const CacheNode&>(node));
      break;
    }
  }
  out.append("}");
}

// A node whose object is still open, with the child to write next; `next_child` is null once all
// its children are written.
struct Cursor {
  const StackNode* node;
  const StackNode* next_child;
};

// Depth first without recursion: a node's children are written before the
// rest of its members, so each open node waits in `open` for its next child.
void write_tree(JsonBuffer& out, const StackNode& root, std::vector<Cursor>& open) {
  open_node(out, root);
  open.push_back({&root, root.childrens.first()});
  while (!open.empty()) {
    Cursor& top = open.back();
    if (const StackNode* child = top.next_child) {
      // The first child follows the opening bracket directly, so only later siblings get a comma.
      if (child != top.node->childrens.first()) out.append(",");
      // Must be advanced before the push_back below, which may move the vector's elements and
      // leave `top` dangling.
      top.next_child = child->next_sibling;
      open_node(out, *child);
      open.push_back({child, child->childrens.first()});
    } else {
      // No child is left. For a root A with children B and C the order is: open A, open B, close
      // B, comma, open C, close C, close A.
      close_node(out, *top.node);
      open.pop_back();
    }
  }
}

}  // namespace

void write_string(JsonBuffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Worst case: every byte becomes a six-byte \u00XX escape.
  out.ensure(text.size() * 6 + 2);
  // A reference to the buffer's own position, so each write advances the buffer itself. It is
  // taken after `ensure`, and nothing in the loop may grow the buffer, as `p` is written without
  // checks.
  char*& p = out.cursor();
  *p++ = '"';
  unsigned seen = 0;  // every byte or-ed in: bit 7 tells non-ASCII text
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    seen |= c;
    const char escape = kEscape[c];
    if (escape == 0) {
      *p++ = byte;
      continue;
    }
    *p++ = '\\';
    *p++ = escape;
    if (escape == 'u') {
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
  *p++ = '"';
  if (seen & 0x80) out.note_non_ascii();
}

void write_number(JsonBuffer& out, double value) {
  // Must precede the reads of cursor(), because growing moves the buffer. format_float needs the
  // full kMaxFloatText, as it copies fixed-size blocks past the text's end.
  out.ensure(kMaxFloatText);
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out.put("null");
  } else {
    out.cursor() = format_float(out.cursor(), value);
  }
}

void write_document(const Transaction& txn, JsonBuffer& out) {
  // Drops whatever the buffer held, so one buffer can serve many documents in turn.
  out.clear();
  // Shared by all roots to reuse its capacity; write_tree leaves it empty when it returns.
  std::vector<Cursor> open;
  out.append(R"({"base_name":)");
  write_string(out, txn.base_name);
  out.append(R"(,"nodes_stack":[)");
  bool first = true;
  for (const StackNode* node : txn.nodes_stack) {
    if (!first) out.append(",");
    first = false;
    write_tree(out, *node, open);
  }
  out.append(R"(],"trace_node_count":)");
  write_unsigned(out, txn.trace_node_count);
  write_member(out, R"(,"guid":)", txn.guid);
  write_member(out, R"(,"path":)", txn.path);
  out.append("}");
}

std::string write_document(const Transaction& txn) {
  JsonBuffer out;
  write_document(txn, out);
  return out.to_string();
}

}  // namespace zelk::core
