// Turns the output on: starts one detached worker that drains OUTPUT_QUEUE to the collector.
#pragma once

#include <string>

namespace zelk::output {

// True once the worker thread has been started. Returns at once; the
// connection is made on the worker.
bool activate(std::string token, std::string addr) noexcept;

}  // namespace zelk::output
