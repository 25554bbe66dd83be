/*
 * Checks a first-in, first-out queue of documents with a bound in bytes: order survives growth, an
 * append over the bound drops the oldest entries, and warnings about drops are limited in time.
 * Bound and clock are constructor arguments, so the tests can use a bound of a few bytes and a
 * clock that moves only when fake_now_value is changed.
 */
#include "output/output_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/configure.h"
#include "logging/log.h"

namespace zelk::output {
namespace {

OutputQueue::Clock::time_point fake_now_value{};
OutputQueue::Clock::time_point fake_now() {
  return fake_now_value;
}

// Takes until the queue answers nullopt. An empty document is still a present entry, so it does
// not end the loop.
std::vector<std::string> drain(OutputQueue& queue) {
  std::vector<std::string> out;
  while (auto entry = queue.take()) out.push_back(*entry);
  return out;
}

TEST(OutputQueue, FirstInFirstOutAcrossGrowth) {
  OutputQueue queue;
  EXPECT_EQ(queue.take(), std::nullopt);
  for (int i = 0; i < 10'000; ++i) queue.append(std::to_string(i));
  queue.append("");  // an empty document is an entry like any other
  auto entries = drain(queue);
  ASSERT_EQ(entries.size(), 10'001u);
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(entries[i], std::to_string(i));
  EXPECT_EQ(entries.back(), "");
  EXPECT_EQ(queue.take(), std::nullopt);
}

TEST(OutputQueue, BoundDropsOldestAndKeepsTheNewest) {
  OutputQueue queue(10, &fake_now);
  queue.append("aaaa");
  queue.append("bbbb");
  queue.append("cc");  // 10 bytes: fits exactly
  EXPECT_EQ(queue.dropped_total(), 0u);
  // 10 + 3 bytes is over the bound of 10; dropping the four bytes of "aaaa" leaves 9, so one drop
  // is enough.
  queue.append("ddd");  // drops "aaaa"
  EXPECT_EQ(queue.dropped_total(), 1u);
  // "bbbb", "cc" and "ddd" all go, which takes the total from 1 to 4. The newest entry stays even
  // though it exceeds the bound by itself.
  queue.append("a document longer than the bound");  // kept alone
  EXPECT_EQ(queue.dropped_total(), 4u);
  EXPECT_EQ(drain(queue), std::vector<std::string>{"a document longer than the bound"});
  queue.append("after");  // the bound counts what is queued now, not what was
  EXPECT_EQ(drain(queue), std::vector<std::string>{"after"});
}

TEST(OutputQueue, DropWarningAtMostEveryTenSeconds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  logging::setup_logging(0);  // WARN and above
  logging::set_output_fd(fds[1]);

  OutputQueue queue(4, &fake_now);
  fake_now_value = OutputQueue::Clock::time_point{} + std::chrono::hours(1);
  queue.append("1234");
  queue.append("5678");  // drop 1: warned
  queue.append("9abc");  // drop 2: within 10 s, counted for later
  fake_now_value += std::chrono::seconds(9);
  queue.append("defg");  // drop 3: still within 10 s
  // 9 + 1 seconds lands exactly on the limit, which shows that a warning is due at ten seconds and
  // not only later.
  fake_now_value += std::chrono::seconds(1);
  queue.append("hijk");  // drop 4: 10 s after the first warning, reports 3

  logging::set_output_fd(STDOUT_FILENO);
  // With the write end closed, read returns 0 once the pipe is empty; otherwise the loop below
  // would block.
  close(fds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);

  // The expected text starts after the timestamp, because the logger does not use the queue's fake
  // clock.
  const std::string first =
      "[zelkagent_core::output][WARN] Output queue is over its bound of 4 "
      "bytes: dropped 1 oldest documents\n";
  const std::string second =
      "[zelkagent_core::output][WARN] Output queue is over its bound of 4 "
      "bytes: dropped 3 oldest documents\n";
  auto at_first = text.find(first);
  auto at_second = text.find(second);
  EXPECT_NE(at_first, std::string::npos) << text;
  EXPECT_NE(at_second, std::string::npos) << text;
  EXPECT_LT(at_first, at_second);
  // Two lines in all prove that drops 2 and 3 wrote no warning of their own.
  std::size_t lines = 0;
  for (char c : text) lines += (c == '\n');
  EXPECT_EQ(lines, 2u) << text;
}

}  // namespace
}  // namespace zelk::output
