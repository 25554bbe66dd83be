// One open transaction: its name, path, guid and the stack of open nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_pool.h"

namespace zelk::core {

class Transaction {
 public:
  Transaction(NodePool& pool, std::string name, std::string path_text, std::string guid_text)
      : base_name(std::move(name)),
        guid(std::move(guid_text)),
        path(std::move(path_text)),
        pool_(pool) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Puts `node` on top of the stack; the transaction owns it from here on,
  // also when this throws (it is then released).
  void push(StackNode* node) {
    if (nodes_stack.size() == nodes_stack.capacity()) return push_growing(node);
    nodes_stack.push_back(node);  // room is there: cannot throw
  }

  // Closes the top node. Returns the node_id of the parent it was hung under;
  // nullopt when nothing was hung (empty stack, root closed in place, or the
  // top node is not `node_id`, in which case it is discarded).
  std::optional<std::uint64_t> pop(std::uint64_t node_id, double end_time) noexcept;

  // Fields in the order the document writes them. nodes_stack[0] is the root.
  std::string base_name;
  std::vector<StackNode*> nodes_stack;
  std::uint8_t trace_node_count = 0;
  std::string guid;
  std::string path;

 private:
  void push_growing(StackNode* node);

  static constexpr std::size_t kFirstStackCapacity = 8;

  NodePool& pool_;
};

}  // namespace zelk::core
