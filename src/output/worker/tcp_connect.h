// TCP connection to the first of a list of addresses that answers.
#pragma once

#include <chrono>
#include <vector>

#include "output/life/worker_life.h"
#include "output/net/outcome.h"
#include "output/net/socket_address.h"
#include "output/net/unique_fd.h"

namespace zelk::output {

// Tries each address in order, each for at most connect_timeout, waiting
// through `worker` (so that a stop or the exit wakes the wait; a stop ends
// the tries with a Stopped failure). The socket returned is non-blocking: its
// users wait for it the same way. When every address fails, the last
// failure is returned.
Outcome<UniqueFd> connect_tcp(const std::vector<SocketAddress>& addresses,
                              std::chrono::milliseconds connect_timeout, WorkerHandle& worker);

}  // namespace zelk::output
