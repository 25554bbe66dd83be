// The output worker against a development collector that misbehaves in one
// way per test. Time-outs and waits are shortened through the worker's
// settings, so a 60-second reply time-out takes a fraction of a second here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/document/document_size.h"
#include "core/store/transaction_cache.h"
#include "output/life/worker_signals.h"
#include "output/process/exit_flush.h"
#include "output/worker/collector_output.h"
#include "support/dev_collector_process.h"
#include "support/entries.h"
#include "support/local_server.h"
#include "support/log_capture.h"

namespace zelk::output {
namespace {

using namespace std::chrono_literals;
using testing::DevCollectorProcess;
using testing::eventually;
using testing::LocalServer;
using testing::LogCapture;
using Documents = std::vector<std::vector<std::string>>;

// Generous, so that a loaded machine never turns a slow answer into a
// time-out; the tests about time-outs pass a short one.
ConnectionSettings quick_settings(std::chrono::milliseconds io_timeout = 5s) {
  ConnectionSettings settings;
  settings.domain = DevCollectorProcess::kDomain;
  settings.connect_timeout = 1s;
  settings.io_timeout = io_timeout;
  return settings;
}

WorkerTimings quick_timings(std::chrono::milliseconds reconnect_wait = 100ms) {
  WorkerTimings timings;
  timings.reconnect_wait = reconnect_wait;
  timings.idle_poll = 20ms;
  timings.backoff.initial_interval = 50ms;
  timings.backoff.max_interval = 100ms;
  timings.backoff.max_elapsed_time = 300ms;
  return timings;
}

// As quick_timings, with a back-off that outlasts a slow handshake or two.
WorkerTimings patient_timings(std::chrono::milliseconds reconnect_wait = 100ms) {
  WorkerTimings timings = quick_timings(reconnect_wait);
  timings.backoff.max_elapsed_time = 10s;
  return timings;
}

// Every change of state of one life's workers, in order, as "from -> to".
class StateTrace {
 public:
  void attach(WorkerLife& life) { life.trace_states(&StateTrace::record, this); }
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return steps_;
  }

 private:
  static void record(void* context, const WorkerHandle&, WorkerState from, WorkerState to) {
    auto& trace = *static_cast<StateTrace*>(context);
    std::lock_guard<std::mutex> guard(trace.mutex_);
    trace.steps_.push_back(std::string(to_string(from)) + " -> " + std::string(to_string(to)));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The steps of a path through the states: {"a", "b", "c"} -> {"a -> b", "b -> c"}.
std::vector<std::string> steps_along(const std::vector<std::string>& path) {
  std::vector<std::string> steps;
  for (std::size_t index = 1; index < path.size(); ++index) {
    steps.push_back(path[index - 1] + " -> " + path[index]);
  }
  return steps;
}

// One worker on its own thread and its own life, draining a test's own
// queue. Told to stop and joined when destroyed. A trace, if given, sees
// the worker's states from its start.
class RunningWorker {
 public:
  RunningWorker(OutputQueue& queue, std::string address, ConnectionSettings settings,
                WorkerTimings timings, StateTrace* trace = nullptr)
      : queue_(queue) {
    if (trace != nullptr) trace->attach(life_);
    thread_ = std::thread([this, address, settings, timings] {
      block_sigpipe_on_this_thread();
      std::string token_line = std::string(DevCollectorProcess::kToken) + "\r\n";
      ZelkCollectorOutput(address, token_line, WorkerHandle(life_), settings, timings, &queue_)
          .start();
      ended_ = true;
    });
  }
  ~RunningWorker() { stop(); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  void stop() {
    life_.stop_workers();
    if (thread_.joinable()) thread_.join();
  }
  WorkerLife& life() { return life_; }
  // True once start() has returned by itself or after stop().
  bool ended() const { return ended_; }

 private:
  OutputQueue& queue_;
  WorkerLife life_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// "LEVEL message" for every output line captured so far.
std::vector<std::string> logged(const LogCapture& log) {
  std::vector<std::string> lines;
  const std::string text = log.text();
  const std::string_view marker = "][zelkagent_core::output][";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (auto at = line.find(marker); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + marker.size());  // "LEVEL] message"
      auto close = rest.find("] ");
      if (close != std::string_view::npos) {
        lines.push_back(std::string(rest.substr(0, close)) + " " +
                        std::string(rest.substr(close + 2)));
      }
    }
    start = end + 1;
  }
  return lines;
}

// The first `count` connections' documents; every later connection must have
// received none (the worker goes on reconnecting until it is stopped).
Documents first_connections(const Documents& all, std::size_t count) {
  for (std::size_t index = count; index < all.size(); ++index) {
    EXPECT_TRUE(all[index].empty()) << "connection " << index;
  }
  return Documents(all.begin(),
                   all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t found = 0;
  for (const auto& line : lines) found += line.rfind(prefix, 0) == 0;
  return found;
}

// --- The worker's states, traced ---

TEST(WorkerStates, ANormalExchangeConnectsTwiceThenSendsAndEndsWhenStopped) {
  DevCollectorProcess collector;
  OutputQueue queue;
  queue.append(text_entry(R"({"guid":"one"})"));
  StateTrace trace;
  RunningWorker worker(queue, collector.address(), quick_settings(), patient_timings(), &trace);
  ASSERT_TRUE(eventually([&] { return queue.idle(); }));
  worker.stop();

  EXPECT_EQ(collector.documents(), (Documents{{}, {R"({"guid":"one"})"}}));
  // The first connection is replaced before the document goes out.
  EXPECT_EQ(trace.steps(),
            steps_along({"connecting", "resolving", "connecting", "handshake", "token", "idle",
                         "connecting", "resolving", "connecting", "handshake", "token", "idle",
                         "writing", "waiting for the reply", "idle", "ended"}));
}

TEST(WorkerStates, ARefusedTokenEndsTheWorkerARefusedConnectionBacksOffUntilStopped) {
  {
    SCOPED_TRACE("token refused");
    DevCollectorProcess collector({"--mode", "refuse-token"});
    OutputQueue queue;
    StateTrace trace;
    RunningWorker worker(queue, collector.address(), quick_settings(), quick_timings(), &trace);
    ASSERT_TRUE(eventually([&] { return worker.ended(); }));  // nobody stops it
    EXPECT_EQ(trace.steps(), steps_along({"connecting", "resolving", "connecting", "handshake",
                                          "token", "backing off", "ended"}));
  }
  {
    SCOPED_TRACE("connection refused");
    std::string address;
    {
      LocalServer closed(nullptr);
      address = closed.address();  // nothing listens there once it is gone
    }
    OutputQueue queue;
    LogCapture log;
    StateTrace trace;
    // After its first back-off gives up, the worker waits an hour to try again.
    RunningWorker worker(queue, address, quick_settings(), quick_timings(1h), &trace);
    ASSERT_TRUE(
        eventually([&] { return log.has_line("INFO", "Consume event output loop started"); }));
    worker.stop();

    // Each attempt resolves, connects and backs off; the stop ends the wait.
    const std::size_t attempts =
        count_prefix(logged(log), "TRACE Try to connect to remote server.");
    ASSERT_GE(attempts, 1u);
    std::vector<std::string> path = {"connecting"};
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) path.emplace_back("connecting");
      path.insert(path.end(), {"resolving", "connecting", "backing off"});
    }
    path.emplace_back("ended");
    EXPECT_EQ(trace.steps(), steps_along(path));
  }
}

// --- Documents written on the worker's thread ---

// Request threads only detach and queue; the worker writes each document
// while another thread goes on recording in the same store and takes the
// freed nodes back. The collector gets the bytes a dump gave, in drop order.
TEST(WorkerAgainstCollector, WritesEndedTransactionsWhileRequestsGoOn) {
  DevCollectorProcess collector;
  core::TransactionCache cache;
  OutputQueue queue;
  std::vector<std::string> expected;
  auto record = [&cache](std::uint64_t id, int nodes) {
    cache.set_transaction(id, "GET /t", "/t");
    cache.push_current(id, 1, 1.5, {"root"});
    for (int i = 0; i < nodes; ++i) {
      const auto node_id = static_cast<std::uint64_t>(100 + i);
      cache.push_current_cache(id, node_id, 2.0, {.host = "c", .operation = "GET"});
      cache.pop_current(id, node_id, 2.25);
    }
    cache.pop_current(id, 1, 3.0);
  };
  LogCapture log;
  RunningWorker worker(queue, collector.address(), quick_settings(), patient_timings());
  std::atomic<bool> done{false};
  std::thread other_requests([&] {
    for (std::uint64_t id = 1000; !done; ++id) {
      record(id, 20);
      (void)cache.drop_transaction(id);  // freed here, at once
    }
  });
  for (std::uint64_t id = 1; id <= 30; ++id) {
    record(id, static_cast<int>(id));
    core::JsonBuffer dumped;
    ASSERT_TRUE(cache.dump_transaction(id, dumped));
    expected.push_back(dumped.to_string());
    std::unique_ptr<core::Transaction> ended = cache.drop_transaction(id);
    const std::size_t estimate = core::estimate_document_bytes(*ended);
    queue.append(OutputEntry(std::move(ended), estimate));
  }
  EXPECT_TRUE(eventually([&] { return queue.idle(); }));
  done = true;
  other_requests.join();
  worker.stop();
  std::vector<std::string> received;
  for (const auto& connection : collector.documents()) {
    received.insert(received.end(), connection.begin(), connection.end());
  }
  EXPECT_EQ(received, expected);
}

// --- Failed exchanges: the document is sent once more, first, then dropped ---

TEST(WorkerAgainstCollector, AFailedExchangeIsRetriedOnceOnTheNextConnectionInOrder) {
  const std::string first = R"({"guid":"first"})";
  const std::string second = R"({"guid":"second"})";
  const std::string big = R"({"guid":"big","pad":")" + std::string(32u << 20, 'x') + "\"}";
  const struct {
    const char* mode;
    std::vector<std::string> documents;
    // What each authenticated connection received, in order (the first is
    // replaced before any document goes out).
    Documents received;
    std::string failure;  // the line each failed exchange logs (prefix)
    bool reply_read;      // whether the reply was read after the failure's write
    std::chrono::milliseconds io_timeout = 5s;
  } cases[] = {
      {"close-after=1",
       {first, second},
       {{}, {first}, {first}, {second}, {second}},
       "WARN Remote server close connect",
       true},
      {"never-answer",
       {first, second},
       {{}, {first}, {first}, {second}, {second}},
       "ERROR Error while read payload response Connection timed out (os error 110)",
       true,
       1s},
      // A small line is written whole before the reset: the reply read fails.
      {"reset-mid-document",
       {first, second},
       Documents(5),  // five connections, none received a whole line
       "ERROR Error while read payload response Connection reset by peer (os error 104)",
       true},
      // A line larger than the socket buffers cannot be: the write fails, and
      // no reply is read.
      {"reset-mid-document", {big}, Documents(3), "ERROR Error while write payload ", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.mode + std::string(row.reply_read ? "" : ", large document"));
    DevCollectorProcess collector({"--mode", row.mode});
    OutputQueue queue;
    for (const auto& document : row.documents) queue.append(text_entry(document));
    LogCapture log;
    RunningWorker worker(queue, collector.address(), quick_settings(row.io_timeout),
                         patient_timings());
    ASSERT_TRUE(eventually([&] { return queue.idle(); }));
    worker.stop();
    queue.report_losses();  // as a flush's end does

    EXPECT_EQ(first_connections(collector.documents(), row.received.size()), row.received);
    EXPECT_EQ(queue.failed_total(), row.documents.size());
    auto lines = logged(log);
    // None was answered: the loss lines count every document.
    const std::string dropped = "WARN Dropped ";
    std::size_t lost = 0;
    for (const auto& line : lines) {
      if (line.rfind(dropped, 0) == 0 &&
          line.ends_with(" documents after their second failed exchange")) {
        lost += std::stoul(line.substr(dropped.size()));
      }
    }
    EXPECT_EQ(lost, row.documents.size());
    EXPECT_EQ(count_prefix(lines, row.failure), 2 * row.documents.size());
    EXPECT_EQ(count_prefix(lines, "INFO Start read bytes after write payload"),
              row.reply_read ? 2 * row.documents.size() : 0u);
    EXPECT_EQ(count_prefix(lines, "TRACE Success write trace payload"), 0u);
    EXPECT_EQ(count_prefix(lines, "WARN Error recreate stream"), 0u);
  }
}

// --- Reply bytes left from earlier never acknowledge a document ---

TEST(WorkerAgainstCollector, BytesWaitingBeforeAPayloadAreDiscardedWithoutBlocking) {
  const struct {
    const char* mode;
    bool exchange_first;       // one document and its answer before the look
    std::size_t answer_bytes;  // what that answer's read took
    std::size_t stale_bytes;
  } cases[] = {
      // The token read took 10 bytes of a 20-byte answer; the other 10 wait
      // in the TLS layer.
      {"long-reply", false, 0, 10},
      // The answer's second record came in the same segment as its first:
      // read ahead with it, it waits in the TLS layer undecrypted, where a
      // look at the socket alone would not see it.
      {"split-reply", true, 4, 6},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.mode);
    DevCollectorProcess collector({"--mode", row.mode});
    WorkerLife life;
    WorkerHandle worker(life);
    auto connection =
        connect_once(collector.address(), std::string(DevCollectorProcess::kToken) + "\r\n",
                     quick_settings(), worker);
    ASSERT_TRUE(connection.has_value()) << connection.error().text;
    TlsConnection& stream = connection.value();
    if (row.exchange_first) {
      ASSERT_TRUE(stream.write_all("{\"guid\":\"one\"}\r\n").has_value());
      char answer[128];
      Outcome<std::size_t> read = stream.read_once(answer, sizeof answer);
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, row.answer_bytes);
    }
    Outcome<std::size_t> first = stream.discard_waiting_bytes();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, row.stale_bytes);
    Outcome<std::size_t> again = stream.discard_waiting_bytes();  // returns at once
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
  }
}

TEST(WorkerAgainstCollector, ALongTokenAnswerFollowedByACloseNeverAcknowledgesADocument) {
  // The collector answers the token with 300 bytes and closes without reading
  // anything more: nothing it sends can acknowledge the document.
  DevCollectorProcess collector({"--mode", "long-token-close"});
  OutputQueue queue;
  LogCapture log;
  // A long wait between connections, so that the worker is surely waiting
  // when it is stopped after its first exchange.
  RunningWorker worker(queue, collector.address(), quick_settings(), patient_timings(2s));
  // The worker polls the empty queue on its second connection, and the
  // collector has closed every connection it opened.
  ASSERT_TRUE(eventually([&] {
    return log.has_line("INFO", "Not val") && collector.count("token-accepted") >= 2 &&
           collector.count("closed") == collector.count("opened");
  }));
  queue.append(text_entry(R"({"guid":"kept"})"));
  // The first exchange ends one way or the other.
  ASSERT_TRUE(eventually([&] {
    auto lines = logged(log);
    return count_prefix(lines, "WARN Remote server close connect") +
               count_prefix(lines, "TRACE Success write trace payload") >=
           1;
  }));
  worker.stop();

  auto lines = logged(log);
  EXPECT_EQ(count_prefix(lines, "TRACE Success write trace payload"), 0u);
  // The end of the stream was found before anything was written: the
  // document was never sent, so it waits, uncounted, for the next connection.
  EXPECT_EQ(count_prefix(lines, "INFO Prepare send payload val"), 0u);
  EXPECT_EQ(collector.count("document"), 0u);
  EXPECT_EQ(queue.failed_total(), 0u);
  auto entry = queue.take();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(document_of(*entry), R"({"guid":"kept"})");
  EXPECT_EQ(entry->failed_exchanges(), 0);
}

// --- A line waits for the collector to read: only outside the TLS library ---

TEST(WorkerAgainstCollector, AStopWakesAWriteThatWaitsForAFullSocket) {
  // The collector answers the token, then never reads: lines fill the
  // socket's buffers and their write waits, with no time-out to end it.
  const struct {
    const char* what;
    std::size_t line_bytes;
  } cases[] = {
      // Their records all fit the gathering buffer: each line waits in its flush.
      {"lines of 100 KB, written until one waits", std::size_t{100} << 10},
      // It waits inside a record's write, once the gathering buffer is full.
      {"one line of 32 MB", std::size_t{32} << 20},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    DevCollectorProcess collector({"--mode", "stop-reading"});
    WorkerLife life;
    std::atomic<bool> writing{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    std::string error;  // read once the writer has ended
    std::thread writer([&] {
      WorkerHandle worker(life);
      auto connection =
          connect_once(collector.address(), std::string(DevCollectorProcess::kToken) + "\r\n",
                       quick_settings(24h), worker);
      if (!connection.has_value()) {
        error = connection.error().text;
        failed = true;
        return;
      }
      const std::string line = std::string(row.line_bytes - 2, 'x') + "\r\n";
      writing = true;
      for (;;) {
        Outcome<std::size_t> written = connection.value().write_all(line);
        if (written.status() == Status::Stopped) {
          stopped = true;
          return;
        }
        if (!written.has_value()) {
          error = written.error().text;
          failed = true;
          return;
        }
      }
    });
    // Once writing, it can only end in a wait: the socket fills up.
    EXPECT_TRUE(eventually([&] { return writing.load() || failed.load(); }));
    life.stop_workers();
    writer.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(error, "");
  }
}

// --- Connections that never work: the worker keeps trying, never ends ---

TEST(WorkerAgainstCollector, AStartUpOutageIsWaitedOutLikeALaterOne) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
    std::chrono::milliseconds io_timeout = 5s;
  } cases[] = {
      {{"--mode", "no-handshake"}, "Connection timed out (os error 110)", 300ms},
      {{"--expired"},
       "error:0A000086:SSL routines::certificate verify failed (certificate has expired)"},
      {{"--self-signed"},
       "error:0A000086:SSL routines::certificate verify failed (self-signed certificate)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.arguments[0]);
    DevCollectorProcess collector(row.arguments);
    OutputQueue queue;
    queue.append(text_entry(R"({"guid":"waiting"})"));
    LogCapture log;
    RunningWorker worker(queue, collector.address(), quick_settings(300ms), quick_timings());
    ASSERT_TRUE(eventually(
        [&] { return count_prefix(logged(log), "WARN Error recreate stream. Error: ") >= 1; }));
    worker.stop();

    auto lines = logged(log);
    EXPECT_EQ(count_prefix(lines, "WARN Error while creating TCP Stream. Error: " + row.error), 1u);
    EXPECT_EQ(count_prefix(lines, "WARN Error recreate stream. Error: " + row.error),
              count_prefix(lines, "WARN Error recreate stream. Error: "));
    EXPECT_EQ(count_prefix(lines, "INFO Start consume events"), 0u);
    EXPECT_EQ(count_prefix(lines, "INFO Consume event output loop started"), 1u);
    EXPECT_EQ(count_prefix(lines, "INFO Prepare write token"), 0u);
    EXPECT_EQ(collector.count("token-accepted"), 0u);
    EXPECT_EQ(queue.held_bytes(), std::string_view(R"({"guid":"waiting"})").size());
  }
}

TEST(WorkerAgainstCollector, AnAddressThatCanNeverWorkEndsTheWorkerAtOnce) {
  std::atomic<int> accepted{0};
  LocalServer listener([&](int) { ++accepted; });
  const std::string port = listener.address().substr(listener.address().rfind(':') + 1);
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      // Cut at the NUL byte it would connect to the listener.
      {std::string("127.0.0.1\0junk:", 15) + port, "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:" + port + "0000", "invalid port value"},
      {"127.0.0.1:+" + port, "invalid port value"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.error);
    OutputQueue queue;
    LogCapture log;
    RunningWorker worker(queue, row.address, quick_settings(), quick_timings());
    // Nobody stops it: it ends by itself.
    ASSERT_TRUE(eventually([&] { return worker.ended(); }));

    auto lines = logged(log);
    EXPECT_EQ(count_prefix(lines, "TRACE Try to connect to remote server."), 1u);
    EXPECT_EQ(lines.back(), "WARN Error while creating TCP Stream. Error: " + row.error);
  }
  EXPECT_EQ(accepted.load(), 0);
}

// --- Exit flush ---

TEST(WorkerAgainstCollector, ExitFlushSendsOnTheConnectionInHandInsteadOfReplacingItFirst) {
  DevCollectorProcess collector;
  OutputQueue queue;
  LogCapture log;
  // Without the flush, the first connection would be replaced an hour later.
  RunningWorker worker(queue, collector.address(), quick_settings(), patient_timings(1h));
  ASSERT_TRUE(
      eventually([&] { return log.has_line("INFO", "Consume event output loop started"); }));
  const std::vector<std::string> documents = {R"({"n":1})", R"({"n":2})", R"({"n":3})"};
  for (const auto& document : documents) queue.append(text_entry(document));

  EXPECT_TRUE(
      worker.life().flush(WorkerLife::Clock::now() + kExitFlushTime, [&] { return queue.idle(); }));
  worker.stop();
  EXPECT_EQ(collector.documents(), Documents{documents});
  EXPECT_EQ(count_prefix(logged(log), "TRACE Success write trace payload"), documents.size());
}

// --- Extra connections for a backlog ---

// A collector that answers 5 ms late: a backlog makes the worker open extra
// workers, which share it out (each document once) on their first
// connection, without replacing it first, and close once idle.
// What the detached extra workers use is never destroyed: one may still be
// on its way out when the test ends.
TEST(WorkerAgainstCollector, ExtraWorkersShareABacklogAndCloseWhenIdle) {
  DevCollectorProcess collector({"--reply-delay", "5"});
  ScalingLimits limits;
  limits.max_connections = 4;
  limits.grow_when_waiting = 20ms;
  limits.idle_close = 300ms;
  static auto* const scaler = new ConnectionScaler(limits);
  static auto* const queue = new OutputQueue();
  static auto* const life = new WorkerLife();
  LogCapture log;
  constexpr int kDocuments = 200;
  for (int n = 0; n < kDocuments; ++n)
    queue->append(text_entry(R"({"n":)" + std::to_string(n) + "}"));

  std::thread base([&] {
    block_sigpipe_on_this_thread();
    std::string token_line = std::string(DevCollectorProcess::kToken) + "\r\n";
    ZelkCollectorOutput(collector.address(), token_line, WorkerHandle(*life), quick_settings(),
                        patient_timings(), queue, scaler->asked_seat())
        .start();
  });
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  ASSERT_TRUE(eventually([&] { return scaler->open() == 1; })) << "the extra ones close";
  life->stop_workers();
  base.join();
  ASSERT_TRUE(eventually([&] { return scaler->open() == 0; }));

  std::vector<std::string> received;
  std::size_t connections_used = 0;
  for (const auto& on_one : collector.documents()) {
    connections_used += !on_one.empty();
    received.insert(received.end(), on_one.begin(), on_one.end());
  }
  std::sort(received.begin(), received.end());
  std::vector<std::string> expected;
  for (int n = 0; n < kDocuments; ++n) expected.push_back(R"({"n":)" + std::to_string(n) + "}");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected) << "each document once";
  EXPECT_GT(connections_used, 1u);
  EXPECT_LE(connections_used, 4u);
  // The first worker's first connection and its replacement, then one per extra worker.
  const std::size_t added = count_prefix(logged(log), "INFO Collector connection added");
  EXPECT_EQ(collector.documents().size(), 2 + added);
}

}  // namespace
}  // namespace zelk::output
