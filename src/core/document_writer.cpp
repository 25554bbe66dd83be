#include "core/document_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/float_format.h"

namespace zelk::core {

namespace {

// 0: copy as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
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

void write_unsigned(std::string& out, std::uint64_t value) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

void write_key(std::string& out, std::string_view comma_quoted_key) {
  out.append(comma_quoted_key);
}

void open_node(std::string& out, const StackNode& node) {
  out.append(R"({"type":")");
  out.append(node_kind_name(node.kind));
  out.append(R"(","node_id":)");
  write_unsigned(out, node.node_id);
  out.append(R"(,"childrens":[)");
}

void write_host_port(std::string& out, std::string_view host, std::uint16_t port) {
  write_key(out, R"(,"host":)");
  write_string(out, host);
  write_key(out, R"(,"port":)");
  write_unsigned(out, port);
}

void close_node(std::string& out, const StackNode& node) {
  write_key(out, R"(],"start_time":)");
  write_number(out, node.start_time);
  write_key(out, R"(,"end_time":)");
  write_number(out, node.end_time);
  write_key(out, R"(,"exclusive":)");
  write_number(out, node.exclusive);
  write_key(out, R"(,"node_count":)");
  write_unsigned(out, node.node_count);
  write_key(out, R"(,"duration":)");
  write_number(out, node.duration);

  switch (node.kind) {
    case NodeKind::Func: {
      auto& n = static_cast<const FuncNode&>(node);
      write_key(out, R"(,"func_name":)");
      write_string(out, n.func_name);
      break;
    }
    case NodeKind::External: {
      auto& n = static_cast<const ExternalNode&>(node);
      write_host_port(out, n.host, n.port);
      write_key(out, R"(,"library":)");
      write_string(out, n.library);
      write_key(out, R"(,"method":)");
      write_string(out, n.method);
      write_key(out, R"(,"path":)");
      write_string(out, n.path);
      break;
    }
    case NodeKind::Database: {
      auto& n = static_cast<const DatabaseNode&>(node);
      write_host_port(out, n.host, n.port);
      write_key(out, R"(,"database_product":)");
      write_string(out, n.database_product);
      write_key(out, R"(,"database_name":)");
      write_string(out, n.database_name);
      write_key(out, R"(,"operation":)");
      write_string(out, n.operation);
      write_key(out, R"(,"target":)");
      write_string(out, n.target);
      write_key(out, R"(,"sql":)");
      write_string(out, n.sql);
      break;
    }
    case NodeKind::Cache: {
      auto& n = static_cast<const CacheNode&>(node);
      write_host_port(out, n.host, n.port);
      write_key(out, R"(,"database_product":)");
      write_string(out, n.database_product);
      write_key(out, R"(,"database_name":)");
      write_string(out, n.database_name);
      write_key(out, R"(,"operation":)");
      write_string(out, n.operation);
      break;
    }
  }
  out.push_back('}');
}

struct Cursor {
  const StackNode* node;
  const StackNode* next_child;
};

// Depth first without recursion: a node's children are written before the
// rest of its members, so each open node waits in `open` for its next child.
void write_tree(std::string& out, const StackNode& root, std::vector<Cursor>& open) {
  open_node(out, root);
  open.push_back({&root, root.childrens.first()});
  while (!open.empty()) {
    Cursor& top = open.back();
    if (const StackNode* child = top.next_child) {
      if (child != top.node->childrens.first()) out.push_back(',');
      top.next_child = child->next_sibling;
      open_node(out, *child);
      open.push_back({child, child->childrens.first()});
    } else {
      close_node(out, *top.node);
      open.pop_back();
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char escape = kEscape[c];
    if (escape == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    out.push_back('\\');
    out.push_back(escape);
    if (escape == 'u') {
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void write_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
  } else {
    append_float(out, value);
  }
}

void write_document(const Transaction& txn, std::string& out) {
  std::vector<Cursor> open;
  out.append(R"({"base_name":)");
  write_string(out, txn.base_name);
  out.append(R"(,"nodes_stack":[)");
  bool first = true;
  for (const StackNode* node : txn.nodes_stack) {
    if (!first) out.push_back(',');
    first = false;
    write_tree(out, *node, open);
  }
  out.append(R"(],"trace_node_count":)");
  write_unsigned(out, txn.trace_node_count);
  out.append(R"(,"guid":)");
  write_string(out, txn.guid);
  out.append(R"(,"path":)");
  write_string(out, txn.path);
  out.push_back('}');
}

std::string write_document(const Transaction& txn) {
  std::string out;
  out.reserve(256);
  write_document(txn, out);
  return out;
}

}  // namespace zelk::core
