#include "core/nodes/transaction.h"

namespace zelk::core {

Transaction::~Transaction() {
  // An ended transaction is freed on any thread: give_back needs no lock.
  for (StackNode* node : nodes_stack) pool_.give_back(node);
}

void Transaction::push_growing(StackNode* node) {
  try {
    // A new transaction's stack starts with room for a few open nodes at once:
    // grown one by one from empty, a request's first pushes would allocate
    // three times (one, two, four slots) and free twice.
    if (nodes_stack.capacity() == 0) nodes_stack.reserve(kFirstStackCapacity);
    nodes_stack.push_back(node);
  } catch (...) {
    pool_.give_back(node);
    throw;
  }
}

std::optional<std::uint64_t> Transaction::pop(std::uint64_t node_id, double end_time) noexcept {
  const std::size_t depth = nodes_stack.size();
  if (depth == 0) return std::nullopt;

  ++trace_node_count;  // counts closes, wrapping at 256
  if (depth == 1) {
    // The root stays on the stack and may be closed again.
    nodes_stack.front()->close(end_time);
    return std::nullopt;
  }

  StackNode* closed = nodes_stack.back();
  nodes_stack.pop_back();
  closed->close(end_time);
  if (closed->node_id != node_id) {
    pool_.give_back(closed);
    return std::nullopt;
  }
  StackNode* parent = nodes_stack.back();
  parent->add_closed_child(closed);
  return parent->node_id;
}

}  // namespace zelk::core
