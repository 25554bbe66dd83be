#include "output/worker/tcp_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "output/net/error_text.h"

namespace zelk::output {
namespace {

// Waits for a non-blocking connect to finish: Done once connected, else
// Failed with the reason, or Stopped.
Outcome<void> wait_for_connect(int fd, std::chrono::milliseconds timeout, WorkerHandle& worker) {
  Outcome<void> waited = worker.wait_socket(fd, POLLOUT, WorkerLife::Clock::now() + timeout);
  if (!waited) return waited;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return Failure::failed(os_error_text(error));
  return waited;
}

Outcome<UniqueFd> connect_one(const SocketAddress& address,
                              std::chrono::milliseconds connect_timeout, WorkerHandle& worker) {
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Failure::failed(os_error_text(errno));

  if (::connect(socket.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return Failure::failed(os_error_text(errno));
    }
    Outcome<void> connected = wait_for_connect(socket.get(), connect_timeout, worker);
    if (!connected) return std::move(connected).error();  // Failed, or Stopped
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

Outcome<UniqueFd> connect_tcp(const std::vector<SocketAddress>& addresses,
                              std::chrono::milliseconds connect_timeout, WorkerHandle& worker) {
  Outcome<UniqueFd> last = Failure::failed("could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    last = connect_one(address, connect_timeout, worker);
    if (last.has_value() || last.error().status == Status::Stopped) break;
  }
  return last;
}

}  // namespace zelk::output
