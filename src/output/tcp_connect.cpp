#include "output/tcp_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "output/error_text.h"
#include "output/socket_mode.h"

namespace zelk::output {
namespace {

using Clock = std::chrono::steady_clock;

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

bool set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value = to_timeval(timeout);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Waits for a non-blocking connect to finish. Returns 0 or an errno value.
int wait_for_connect(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd entry{fd, POLLOUT, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

Result<UniqueFd> connect_one(const SocketAddress& address,
                             std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds io_timeout) {
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return ConnectionError::transient(os_error_text(errno));
  if (!set_nonblocking(socket.get(), true)) {
    return ConnectionError::transient(os_error_text(errno));
  }

  int error = 0;
  if (::connect(socket.get(), address.get(), address.length) != 0) {
    error = (errno == EINPROGRESS || errno == EINTR)
                ? wait_for_connect(socket.get(), connect_timeout)
                : errno;
  }
  if (error != 0) return ConnectionError::transient(os_error_text(error));

  if (!set_nonblocking(socket.get(), false) || !set_io_timeouts(socket.get(), io_timeout)) {
    return ConnectionError::transient(os_error_text(errno));
  }
  // Each document is one write followed by a wait for its answer: without
  // this, the line's last segment waits for the collector's delayed ACK
  // (tens of milliseconds per document). Only a speed-up, so a failure is
  // not an error.
  const int on = 1;
  (void)setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

}  // namespace

Result<UniqueFd> connect_tcp(const std::vector<SocketAddress>& addresses,
                             std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds io_timeout) {
  Result<UniqueFd> last = ConnectionError::transient("could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    last = connect_one(address, connect_timeout, io_timeout);
    if (last.ok()) break;
  }
  return last;
}

}  // namespace zelk::output
