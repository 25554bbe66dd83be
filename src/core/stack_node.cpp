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
  double own = exclusive + duration;
  exclusive = (own < 0.0) ? 0.0 : own;  // NaN compares false and stays NaN
}

DatabaseDefaults database_defaults(std::string_view database_product) noexcept {
  if (database_product == "PostgreSQL") return {"127.0.0.1", 5432};
  if (database_product == "MySQL") return {"127.0.0.1", 3306};
  return {"", 0};
}

}  // namespace zelk::core
