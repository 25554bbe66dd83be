// A TCP listener on 127.0.0.1 that hands each accepted connection to a
// handler on its own thread. Stops and joins when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zelk::output::testing {

// A single thread both accepts and runs the handler, so connections are served one at a time and
// later ones wait in the listen backlog.
class LocalServer {
 public:
  using Handler = std::function<void(int client_fd)>;

  // An empty handler starts no thread: nothing is accepted here, and a test can work on listener()
  // itself.
  explicit LocalServer(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, backlog);
    // The port was left at 0 for the bind, so the kernel chose a free one; this reads it back for
    // address().
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (handler_) thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    // The flag must be set before the join, or serve() would never end. The listener is closed
    // last, when no thread polls it any more. A handler still running delays the join until it
    // returns.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int listener() const { return listener_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle server takes to notice stop_.
      if (::poll(&entry, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The descriptor is closed as soon as the handler returns, so a handler must neither close
      // it nor keep it.
      handler_(client);
      ::close(client);
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until the peer closes or a short quiet spell; returns what came.
inline std::string drain(int fd, int quiet_ms = 300) {
  std::string got;
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The quiet time starts again after each read: it limits the gap between pieces, not the
    // total.
    if (::poll(&entry, 1, quiet_ms) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace zelk::output::testing
