#include "output/queue/output_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/document/document_size.h"
#include "core/store/transaction_cache.h"
#include "logging/configure.h"
#include "logging/log.h"
#include "support/entries.h"

namespace zelk::output {
namespace {

using namespace std::chrono_literals;

OutputQueue::Clock::time_point fake_now_value{};
OutputQueue::Clock::time_point fake_now() {
  return fake_now_value;
}

// Takes and acknowledges every entry, in order.
std::vector<std::string> drain(OutputQueue& queue) {
  std::vector<std::string> out;
  while (auto entry = queue.take()) {
    out.emplace_back(document_of(*entry));
    queue.settle(std::move(*entry), ExchangeOutcome::Acknowledged);
  }
  return out;
}

TEST(OutputQueue, FirstInFirstOutAcrossGrowth) {
  OutputQueue queue;
  EXPECT_FALSE(queue.take().has_value());
  for (int i = 0; i < 10'000; ++i) queue.append(text_entry(std::to_string(i)));
  queue.append(text_entry(""));  // an empty document is an entry like any other
  auto entries = drain(queue);
  ASSERT_EQ(entries.size(), 10'001u);
  for (std::size_t i = 0; i < 10'000; ++i) ASSERT_EQ(entries[i], std::to_string(i));
  EXPECT_EQ(entries.back(), "");
  EXPECT_FALSE(queue.take().has_value());
  EXPECT_TRUE(queue.idle());
  EXPECT_EQ(queue.held_bytes(), 0u);
}

TEST(OutputQueue, BoundDropsOldestAndKeepsTheNewest) {
  OutputQueue queue(10, &fake_now);
  queue.append(text_entry("aaaa"));
  queue.append(text_entry("bbbb"));
  queue.append(text_entry("cc"));  // 10 bytes: fits exactly
  EXPECT_EQ(queue.dropped_total(), 0u);
  queue.append(text_entry("ddd"));  // drops "aaaa"
  EXPECT_EQ(queue.dropped_total(), 1u);
  queue.append(text_entry("a document longer than the bound"));  // kept alone
  EXPECT_EQ(queue.dropped_total(), 4u);
  EXPECT_EQ(drain(queue), std::vector<std::string>{"a document longer than the bound"});
  queue.append(text_entry("after"));  // the bound counts what is held now, not what was
  EXPECT_EQ(drain(queue), std::vector<std::string>{"after"});
}

TEST(OutputQueue, EntriesInFlightAndSentBackCountTowardTheBoundButAreNeverDropped) {
  OutputQueue queue(10, &fake_now);
  queue.append(text_entry("aaaa"));
  auto sending = queue.take();
  ASSERT_TRUE(sending.has_value());
  queue.append(text_entry("bbbb"));
  queue.append(text_entry("cc"));
  EXPECT_EQ(queue.held_bytes(), 10u);  // the entry being sent counts
  queue.append(text_entry("d"));       // over: the oldest queued one goes, not "aaaa"
  EXPECT_EQ(queue.dropped_total(), 1u);
  EXPECT_EQ(queue.held_bytes(), 7u);

  queue.settle(std::move(*sending), ExchangeOutcome::Failed);  // back at the front, still counted
  EXPECT_EQ(queue.held_bytes(), 7u);
  queue.append(text_entry("eeee"));  // 11: now "aaaa" is the oldest queued entry and goes
  EXPECT_EQ(queue.dropped_total(), 2u);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"cc", "d", "eeee"}));

  // An entry in flight that alone passes the bound leaves nothing to drop.
  OutputQueue small(4, &fake_now);
  small.append(text_entry("aaaa"));
  auto big = small.take();
  small.append(text_entry("bb"));
  EXPECT_EQ(small.dropped_total(), 0u);
  EXPECT_EQ(small.held_bytes(), 6u);
  small.settle(std::move(*big), ExchangeOutcome::Acknowledged);
  EXPECT_EQ(small.held_bytes(), 2u);
}

TEST(OutputQueue, AnEntryGoesBackToTheFrontUntilItsSecondFailedExchange) {
  using enum ExchangeOutcome;
  const struct {
    const char* name;
    std::vector<ExchangeOutcome> outcomes;  // of the first entry, take after take
    std::uint64_t failed_total;
  } cases[] = {
      {"acknowledged at once", {Acknowledged}, 0},
      {"failed, then acknowledged", {Failed, Acknowledged}, 0},
      {"failed twice", {Failed, Failed}, 1},
      {"never written does not count", {NotSent, NotSent, NotSent, Failed, NotSent, Failed}, 1},
      {"not sent, then acknowledged", {NotSent, Acknowledged}, 0},
  };
  for (const auto& row : cases) {
    OutputQueue queue;
    queue.append(text_entry("first"));
    queue.append(text_entry("second"));
    for (ExchangeOutcome outcome : row.outcomes) {
      auto entry = queue.take();
      ASSERT_TRUE(entry.has_value()) << row.name;
      // Nothing overtakes an entry that went back.
      ASSERT_EQ(document_of(*entry), "first") << row.name;
      queue.settle(std::move(*entry), outcome);
    }
    EXPECT_EQ(queue.failed_total(), row.failed_total) << row.name;
    EXPECT_EQ(drain(queue), std::vector<std::string>{"second"}) << row.name;
    EXPECT_TRUE(queue.idle()) << row.name;
    EXPECT_EQ(queue.held_bytes(), 0u) << row.name;
  }
}

TEST(OutputQueue, PayloadLineIsTheDocumentAndCrLfHoweverOftenItIsSent) {
  OutputQueue queue;
  queue.append(text_entry("{\"a\":1}"));
  auto entry = queue.take();
  EXPECT_EQ(entry->payload_line(), "{\"a\":1}\r\n");
  queue.settle(std::move(*entry), ExchangeOutcome::Failed);
  entry = queue.take();
  EXPECT_EQ(entry->payload_line(), "{\"a\":1}\r\n");
  EXPECT_EQ(document_of(*entry), "{\"a\":1}");
  EXPECT_EQ(entry->bytes(), 7u);
  EXPECT_EQ(queue.held_bytes(), 7u);
}

TEST(OutputQueue, DropWarningAtMostEveryTenSeconds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  logging::setup_logging(0);  // WARN and above
  logging::set_output_fd(fds[1]);

  OutputQueue queue(4, &fake_now);
  fake_now_value = OutputQueue::Clock::time_point{} + std::chrono::hours(1);
  queue.append(text_entry("1234"));
  queue.append(text_entry("5678"));  // drop 1: warned
  queue.append(text_entry("9abc"));  // drop 2: within 10 s, counted for later
  fake_now_value += std::chrono::seconds(9);
  queue.append(text_entry("defg"));  // drop 3: still within 10 s
  fake_now_value += std::chrono::seconds(1);
  queue.append(text_entry("hijk"));  // drop 4: 10 s after the first warning, reports 3

  logging::set_output_fd(STDOUT_FILENO);
  close(fds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);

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
  std::size_t lines = 0;
  for (char c : text) lines += (c == '\n');
  EXPECT_EQ(lines, 2u) << text;
}

// Every kind of loss has its line at most every 10 s while it goes on, and
// what is not reported yet comes out when the queue is asked (a flush's end,
// the exit): the counts in the lines add up to the documents lost.
TEST(OutputQueue, EachKindOfLossIsLoggedAtMostEveryTenSecondsAndTheRestWhenAsked) {
  const struct {
    const char* line;  // its start, before the count
    const char* rest;  // after the count
    LossKind kind;
    void (*lose_one)(OutputQueue&);
  } cases[] = {
      {"[WARN] Output queue is over its bound of 4 bytes: dropped ", " oldest documents",
       LossKind::Bound, [](OutputQueue& queue) { queue.append(text_entry("1234")); }},
      {"[WARN] Dropped ", " documents after their second failed exchange", LossKind::SecondFailure,
       [](OutputQueue& queue) {
         queue.append(text_entry("x"));
         for (int exchange = 0; exchange < kMaxExchanges; ++exchange) {
           auto entry = queue.take();
           queue.settle(std::move(*entry), ExchangeOutcome::Failed);
         }
       }},
      {"[ERROR] Dropped ", " documents for lack of memory", LossKind::Memory,
       [](OutputQueue& queue) {
         queue.append(text_entry("x"));
         auto entry = queue.take();
         queue.settle(std::move(*entry), ExchangeOutcome::Unwritable);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.line);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    logging::setup_logging(0);  // WARN and above
    logging::set_output_fd(fds[1]);
    OutputQueue queue(4, &fake_now);
    if (row.kind == LossKind::Bound) queue.append(text_entry("1234"));  // the first one to drop
    fake_now_value = OutputQueue::Clock::time_point{} + std::chrono::hours(2);
    row.lose_one(queue);  // said at once: 1
    fake_now_value += 1s;
    row.lose_one(queue);
    queue.report_losses();  // the rest: 1
    queue.report_losses();  // nothing more to say
    fake_now_value += 1s;
    row.lose_one(queue);  // a line was written a second ago
    fake_now_value += 9s;
    row.lose_one(queue);  // 10 s after it: 2
    logging::set_output_fd(STDOUT_FILENO);
    close(fds[1]);
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);

    std::vector<std::uint64_t> counts;
    for (std::size_t at = text.find(row.line); at != std::string::npos;
         at = text.find(row.line, at + 1)) {
      const std::size_t from = at + std::string_view(row.line).size();
      const std::size_t to = text.find(row.rest, from);
      ASSERT_NE(to, std::string::npos) << text;
      counts.push_back(std::stoull(text.substr(from, to - from)));
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 1, 2})) << text;
    EXPECT_EQ(queue.lost_total(row.kind), 4u);
    std::size_t lines = 0;
    for (char c : text) lines += (c == '\n');
    EXPECT_EQ(lines, 3u) << text;
  }
}

// The request thread queues the ended transaction; the taker writes the
// document (here on another thread), byte for byte what a dump gave, and the
// bound counts the estimate made when it was queued, before and after.
TEST(OutputQueue, AnEndedTransactionIsWrittenByItsTaker) {
  core::TransactionCache cache;
  cache.set_transaction(7, "GET /x", "/x");
  cache.push_current(7, 1, 1.5, {"view"});
  cache.push_current_database(7, 2, 1.75,
                              {.database_product = "MySQL",
                               .database_name = "shop",
                               .operation = "SELECT",
                               .target = "t",
                               .sql = "SELECT 1"});
  cache.pop_current(7, 2, 2.0);
  cache.pop_current(7, 1, 2.5);
  core::JsonBuffer dumped;
  ASSERT_TRUE(cache.dump_transaction(7, dumped));
  const std::string expected = dumped.to_string();

  std::unique_ptr<core::Transaction> ended = cache.drop_transaction(7);
  const std::size_t estimate = core::estimate_document_bytes(*ended);
  OutputQueue queue;
  queue.append(OutputEntry(std::move(ended), estimate));
  EXPECT_EQ(queue.held_bytes(), estimate);

  std::string written, line;
  std::thread worker([&] {
    std::optional<OutputEntry> entry = queue.take();
    if (!entry) return;
    written = std::string(document_of(*entry));
    line = std::string(entry->payload_line());
    EXPECT_EQ(entry->bytes(), estimate);
    queue.settle(std::move(*entry), ExchangeOutcome::Acknowledged);
  });
  worker.join();
  EXPECT_EQ(written, expected);
  EXPECT_EQ(line, expected + "\r\n");
  EXPECT_EQ(queue.held_bytes(), 0u);
  // The transaction's nodes came back to the cache, which goes on working.
  EXPECT_TRUE(cache.set_transaction(8, "next", std::nullopt));
  EXPECT_TRUE(cache.push_current(8, 1, 0.0, {"again"}));
}

// The worker sends a written line from its own buffer. A line that must wait
// for another exchange keeps its bytes although the same thread writes the
// next document, whatever settled it: a failure, or a sending not begun.
TEST(OutputQueue, ALineSentFromTheWritersBufferSurvivesTheNextDocument) {
  for (const ExchangeOutcome outcome : {ExchangeOutcome::Failed, ExchangeOutcome::NotSent}) {
    core::TransactionCache cache;
    OutputQueue queue;
    for (std::uint64_t id = 1; id <= 2; ++id) {
      cache.set_transaction(id, "t", "/" + std::string(id * 5000, 'a'));
      std::unique_ptr<core::Transaction> ended = cache.drop_transaction(id);
      const std::size_t estimate = core::estimate_document_bytes(*ended);
      queue.append(OutputEntry(std::move(ended), estimate));
    }
    std::optional<OutputEntry> first = queue.take();
    core::JsonBuffer& buffer = core::JsonBuffer::of_this_thread();
    const std::string line(write_payload_line(*first, buffer));
    ASSERT_TRUE(line.ends_with("\r\n"));
    queue.settle(std::move(*first), outcome);

    std::optional<OutputEntry> kept = queue.take();  // back at the front
    std::optional<OutputEntry> second = queue.take();
    ASSERT_TRUE(kept && second);
    EXPECT_NE(write_payload_line(*second, buffer), line);  // written over the same buffer
    EXPECT_EQ(kept->payload_line(), line);
    EXPECT_EQ(document_of(*kept), line.substr(0, line.size() - 2));
    queue.settle(std::move(*second), ExchangeOutcome::Acknowledged);
    queue.settle(std::move(*kept), ExchangeOutcome::Acknowledged);
    EXPECT_TRUE(queue.idle());
  }
}

}  // namespace
}  // namespace zelk::output
