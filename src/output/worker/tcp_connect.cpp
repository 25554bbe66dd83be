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
IoOutcome wait_for_connect(int fd, std::chrono::milliseconds timeout, WorkerHandle& worker) {
  IoOutcome waited = worker.wait_socket(fd, POLLOUT, WorkerLife::Clock::now() + timeout);
  if (!waited.ok()) return waited;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return IoOutcome::failed(os_error_text(error));
  return waited;
}

Result<UniqueFd> connect_one(const SocketAddress& address,
                             std::chrono::milliseconds connect_timeout, WorkerHandle& worker) {
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return ConnectionError::transient(os_error_text(errno));

  if (::connect(socket.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return ConnectionError::transient(os_error_text(errno));
    }
    IoOutcome connected = wait_for_connect(socket.get(), connect_timeout, worker);
    if (connected.status == IoStatus::Stopped) return ConnectionError::stopped();
    if (!connected.ok()) return ConnectionError::transient(std::move(connected.error));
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
                             std::chrono::milliseconds connect_timeout, WorkerHandle& worker) {
  Result<UniqueFd> last = ConnectionError::transient("could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    last = connect_one(address, connect_timeout, worker);
    if (last.ok() || last.error().kind == ConnectionError::Kind::Stopped) break;
  }
  return last;
}

}  // namespace zelk::output
