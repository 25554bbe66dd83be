// Blocking TCP connection to the first of a list of addresses that answers.
#pragma once

#include <chrono>
#include <vector>

#include "output/connection_error.h"
#include "output/socket_address.h"
#include "output/unique_fd.h"

namespace zelk::output {

// Tries each address in order, each for at most connect_timeout. The socket
// returned is blocking, and each later send or receive on it gives up after
// io_timeout. When every address fails, the last failure is returned.
Result<UniqueFd> connect_tcp(const std::vector<SocketAddress>& addresses,
                             std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds io_timeout);

}  // namespace zelk::output
