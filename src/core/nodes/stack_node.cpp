#include "core/nodes/stack_node.h"

#include <cmath>

namespace zelk::core {

void StackNode::close(double end) noexcept {
  // An end before the start is a clock step, not a negative duration; NaN passes
  // through so that the document shows null rather than an invented time.
  end_time = (end < start_time) ? start_time : end;
  duration = end_time - start_time;
  const double own = minus_children + duration;
  exclusive = (own < 0.0) ? 0.0 : own;  // NaN compares false and stays NaN
}

}  // namespace zelk::core
