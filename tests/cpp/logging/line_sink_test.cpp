#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/configure.h"
#include "logging/log.h"

namespace zelk::logging {
namespace {

timespec fixed_clock() {
  return timespec{1520604187, 500'000'000};
}

constexpr const char* kStamp = "[2018-03-09 14:03:07.500]";

// A pipe whose reader has stalled: the logger writes to it, the test reads.
class StalledPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setup_logging(1);  // the first logger stays; this only makes sure there is one
    ASSERT_EQ(pipe(fds_), 0);
    capacity_ = static_cast<std::size_t>(fcntl(fds_[1], F_GETPIPE_SZ));
    set_output_fd(fds_[1]);
    set_clock(&fixed_clock);
  }
  void TearDown() override {
    set_output_fd(STDOUT_FILENO);
    set_clock(nullptr);
    close(fds_[0]);
    close(fds_[1]);
  }

  // Fills the pipe with one line of `bytes` bytes, written directly.
  void fill(std::size_t bytes) {
    const std::string line = std::string(bytes - 1, 'f') + "\n";
    ASSERT_EQ(write(fds_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    expected_ += line;
  }

  // Everything the pipe holds now.
  std::string drain() {
    std::string out;
    const int flags = fcntl(fds_[0], F_GETFL);
    fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    fcntl(fds_[0], F_SETFL, flags);
    return out;
  }

  static std::string line(std::string_view target, std::string_view level,
                          std::string_view message) {
    return std::string(kStamp) + "[" + std::string(target) + "][" + std::string(level) + "] " +
           std::string(message) + "\n";
  }

  int fds_[2] = {-1, -1};
  std::size_t capacity_ = 0;
  std::string expected_;
};

// Threads logging into a full pipe return at once; the lines they could not
// write are counted, and the count comes out before the first line written
// once the pipe drains.
TEST_F(StalledPipe, LinesItCannotTakeAreDroppedCountedAndReported) {
  fill(capacity_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2; ++i) ZELK_LOG(Level::Warn, kTargetOutput, "lost");
    });
  }
  for (auto& thread : threads) thread.join();  // a blocked writer would hang here

  std::string out = drain();
  ZELK_LOG(Level::Warn, kTargetOutput, "after");
  ZELK_LOG(Level::Warn, kTargetOutput, "next");
  out += drain();
  expected_ +=
      line(kTargetLogging, "WARN", "6 log lines dropped: the log output was not writable") +
      line(kTargetOutput, "WARN", "after") + line(kTargetOutput, "WARN", "next");
  EXPECT_EQ(out, expected_);
}

// A line longer than the room left is begun and, when the pipe fills part
// way, finished before anything else is written: output is never cut.
TEST_F(StalledPipe, ALineBegunIsFinishedBeforeAnyOther) {
  fill(capacity_ - 4096);  // room for one piece of PIPE_BUF bytes
  const std::string long_message(3 * 4096, 'L');
  ZELK_LOG(Level::Warn, kTargetOutput, long_message);
  ZELK_LOG(Level::Warn, kTargetOutput, "lost");  // the long line is not finished yet

  std::string out = drain();
  ZELK_LOG(Level::Warn, kTargetOutput, "after");
  out += drain();
  expected_ +=
      line(kTargetOutput, "WARN", long_message) +
      line(kTargetLogging, "WARN", "1 log lines dropped: the log output was not writable") +
      line(kTargetOutput, "WARN", "after");
  EXPECT_EQ(out, expected_);
}

}  // namespace
}  // namespace zelk::logging
