#include "core/stack_node.h"

#include <cmath>

namespace zelk::core {

std::string_view node_kind_name(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::Func:
      return "Func";
    case NodeKind::External:
      return "External";
    case NodeKind::Database:
      return "Database";
    case NodeKind::Cache:
      break;
  }
  return "Cache";
}

void StackNode::close(double end) noexcept {
  // An end before the start is a clock step, not a negative duration; NaN passes
  // through so that the document shows null rather than an invented time.
  end_time = (end < start_time) ? start_time : end;
  duration = end_time - start_time;
  const double own = minus_children + duration;
  exclusive = (own < 0.0) ? 0.0 : own;  // NaN compares false and stays NaN
}

}  // namespace zelk::core
