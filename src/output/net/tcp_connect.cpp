#include "output/net/tcp_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "output/net/error_text.h"

namespace zelk::output {
namespace {

// Waits for a non-blocking connect to finish. Returns 0 or an errno value.
int wait_for_connect(int fd, std::chrono::milliseconds timeout, WorkerHandle& worker) {
  switch (worker.wait_socket(fd, POLLOUT, WorkerLife::Clock::now() + timeout)) {
    case SocketWait::TimedOut:
      return ETIMEDOUT;
    case SocketWait::Failed:
      return errno != 0 ? errno : EINTR;
    case SocketWait::Ready:
      break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

Result<UniqueFd> connect_one(const SocketAddress& address,
                             std::chrono::milliseconds connect_timeout, WorkerHandle& worker) {
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return ConnectionError::transient(os_error_text(errno));

  int error = 0;
  if (::connect(socket.get(), address.get(), address.length) != 0) {
    error = (errno == EINPROGRESS || errno == EINTR)
                ? wait_for_connect(socket.get(), connect_timeout, worker)
                : errno;
  }
  if (error != 0) return ConnectionError::transient(os_error_text(error));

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
                             std::chrono::milliseconds connect_timeout, WorkerHandle& worker) {
  Result<UniqueFd> last = ConnectionError::transient("could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    last = connect_one(address, connect_timeout, worker);
    if (last.ok()) break;
  }
  return last;
}

}  // namespace zelk::output
