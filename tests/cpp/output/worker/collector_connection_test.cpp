#include "output/worker/collector_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "output/life/worker_signals.h"
#include "output/net/socket_address.h"
#include "support/local_server.h"
#include "support/log_capture.h"

namespace zelk::output {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::LocalServer;
using testing::LogCapture;

ConnectionSettings quick_settings() {
  ConnectionSettings settings;
  settings.connect_timeout = 300ms;
  settings.io_timeout = 300ms;
  return settings;
}

// Each attempt of these tests has its own worker; nothing stops them.
struct Worker {
  WorkerLife life;
  WorkerHandle handle{life};
};

// A port on 127.0.0.1 that nothing listens on.
std::string refused_address() {
  LocalServer closed(nullptr);
  return closed.address();  // the listener closes when `closed` goes
}

// Reads the client's first flight, then drops the connection with a reset.
void reset_after_hello(int fd) {
  drain(fd, 100);
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

TEST(ConnectOnce, FailuresBeforeTheTokenAreTransientWithTheirSystemOrTlsText) {
  block_sigpipe_on_this_thread();  // as on the worker: a closed peer gives EPIPE
  const struct {
    const char* name;
    LocalServer::Handler peer;
    std::string_view text_prefix;  // the whole text where it is fixed
    bool tcp_connected;
  } cases[] = {
      {"nothing listens", nullptr, "Connection refused (os error 111)", false},
      {"peer closes after the client hello", [](int fd) { drain(fd, 100); },
       "error:0A000126:SSL routines::unexpected eof while reading", true},
      {"peer speaks plain text",
       [](int fd) {
         drain(fd, 100);
         send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
       },
       "error:0A00010B:SSL routines::wrong version number", true},
      {"peer resets", reset_after_hello, "Connection reset by peer (os error 104)", true},
      {"peer never answers", [](int fd) { drain(fd, 1000); }, "Connection timed out (os error 110)",
       true},
  };
  for (const auto& row : cases) {
    LogCapture log;
    std::optional<LocalServer> server;
    std::string address;
    if (row.peer) {
      server.emplace(row.peer);
      address = server->address();
    } else {
      address = refused_address();
    }

    Worker worker;
    auto result = connect_once(address, "secret-token\r\n", quick_settings(), worker.handle);
    ASSERT_FALSE(result.has_value()) << row.name;
    const auto& error = result.error();
    EXPECT_TRUE(error.retryable()) << row.name;  // Failed, or Closed by the peer
    EXPECT_EQ(error.text.rfind(row.text_prefix, 0), 0u) << row.name << ": " << error.text;

    EXPECT_TRUE(log.has_line("TRACE", "Try to connect to remote server.")) << row.name;
    EXPECT_TRUE(log.has_line("TRACE", "TLSConnector is builded")) << row.name;
    EXPECT_EQ(log.has_line("INFO", "TCPStream is connect"), row.tcp_connected) << row.name;
    EXPECT_EQ(log.has_line("TRACE", "Return TLS STREAM"), row.tcp_connected) << row.name;
    EXPECT_FALSE(log.has_line("INFO", "Prepare write token")) << row.name;
    EXPECT_EQ(log.text().find("secret-token"), std::string::npos) << row.name;
  }
}

// A token is one line: anything that would end it early could put text of
// the caller's choosing into the stream as a document of this process.
TEST(ConnectOnce, ATokenThatWouldEndItsLineEarlyIsRefusedBeforeAnyConnection) {
  std::atomic<int> accepted{0};
  LocalServer listener([&](int) { ++accepted; });
  const std::string tokens[] = {
      "dev-token\r\n{\"injected\":true}",
      "dev-token\n",
      "dev\rtoken",
      std::string("dev\0token", 9),
  };
  for (const auto& token : tokens) {
    LogCapture log;
    Worker worker;
    auto result = connect_once(listener.address(), token + "\r\n", quick_settings(), worker.handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, Status::Refused);
    EXPECT_EQ(result.error().text, kInvalidTokenText);
    EXPECT_EQ(log.text().find("dev"), std::string::npos);  // never printed
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted.load(), 0);
}

TEST(ConnectOnce, ConnectGivesUpAfterItsTimeout) {
  // A listener whose accept queue is full drops new handshakes, so the
  // connect neither succeeds nor is refused.
  LocalServer full(nullptr, /*backlog=*/0);
  std::vector<UniqueFd> fillers;
  auto settings = quick_settings();
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto addresses = resolve_collector_address(full.address()).value();
    ::connect(fd.get(), addresses[0].get(), addresses[0].length);
    fillers.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(100ms);

  auto started = std::chrono::steady_clock::now();
  Worker worker;
  auto result = connect_once(full.address(), "t\r\n", settings, worker.handle);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Connection timed out (os error 110)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(ConnectWithBackoff, RetriesARefusingCollectorUntilTheBackoffEndsAndReturnsTheLastError) {
  LogCapture log;
  const std::string address = refused_address();
  // Time moves only when the back-off sleeps; the draw is always the middle.
  auto now = BackoffEnvironment::Clock::time_point{};
  int sleeps = 0;
  BackoffEnvironment environment{[&] { return now; }, [] { return 0.5; },
                                 [&](std::chrono::nanoseconds delay) {
                                   ++sleeps;
                                   now += delay;
                                   return done();
                                 }};

  Worker worker;
  auto result =
      connect_with_backoff(address, "t\r\n", quick_settings(), worker.handle, environment);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Connection refused (os error 111)");
  EXPECT_EQ(sleeps, 25);

  std::string text = log.text();
  auto count = [&](std::string_view needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("[INFO] BackOff configured\n"), 1u);
  EXPECT_EQ(count("[TRACE] Try to connect to remote server.\n"), 26u);
}

}  // namespace
}  // namespace zelk::output
