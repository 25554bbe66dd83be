#include "output/worker/collector_output.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "output/life/worker_signals.h"
#include "output/net/log_quote.h"
#include "output/worker/document_line.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyBufferSize = 128;

// Drops the bytes that arrived before this document (the rest of a long
// token answer or of an earlier reply), so that they are never taken for its
// acknowledgement. Closed or Failed (logged) when the connection turned out
// closed or broken.
Outcome<void> discard_stale_replies(TlsConnection& connection) {
  Outcome<std::size_t> stale = connection.discard_waiting_bytes();
  if (stale) return done();
  if (stale.status() == Status::Closed) {
    ZELK_LOG(Level::Warn, kTargetOutput, "Remote server close connect");
  } else {  // Failed: it never waits, so neither WouldBlock nor Stopped comes back
    ZELK_LOG(Level::Error, kTargetOutput, "Error while read payload response ", stale.error().text);
  }
  return std::move(stale).error();
}

// Reads the reply to a document just written: any byte acknowledges it.
// Stopped when the workers were told to stop meanwhile; a failure otherwise
// is logged.
Outcome<void> await_reply(TlsConnection& connection) {
  char reply[kReplyBufferSize];
  Outcome<std::size_t> read = connection.read_once(reply, sizeof reply);
  switch (read.status()) {
    case Status::Done:
      ZELK_LOG(Level::Trace, kTargetOutput, "Success write trace payload");
      return done();
    case Status::Closed:
      ZELK_LOG(Level::Warn, kTargetOutput, "Remote server close connect");
      break;
    case Status::Stopped:
      break;
    case Status::WouldBlock:  // read_once waits instead
    case Status::Failed:
    case Status::Refused:
      ZELK_LOG(Level::Error, kTargetOutput, "Error while read payload response ",
               read.error().text);
      break;
  }
  return std::move(read).error();
}

// Writes one document line and reads its reply: Done once the collector
// answered, Stopped when the workers were told to stop meanwhile, else the
// failure (logged) of an exchange that was begun.
Outcome<void> write_and_await_reply(TlsConnection& connection, std::string_view payload_line,
                                    WorkerHandle& worker) {
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare send payload val ", quote_for_log(payload_line));
  Outcome<std::size_t> written = connection.write_all(payload_line);
  if (!written) {
    // Part of the line may have gone out: it counts as a failed exchange.
    if (written.status() != Status::Stopped) {
      ZELK_LOG(Level::Error, kTargetOutput, "Error while write payload ", written.error().text);
    }
    return std::move(written).error();
  }
  ZELK_LOG(Level::Info, kTargetOutput, "Start read bytes after write payload");

  worker.enter_state(WorkerState::WaitingReply);
  return await_reply(connection);
}

// Sends one document line and reads one reply: what the queue does with its
// entry. Stopped when the workers were told to stop meanwhile: the entry
// then goes back as it was.
Outcome<ExchangeOutcome> send_document_and_await_reply(TlsConnection& connection,
                                                       std::string_view payload_line,
                                                       WorkerHandle& worker) {
  if (!discard_stale_replies(connection)) return ExchangeOutcome::NotSent;
  Outcome<void> answered = write_and_await_reply(connection, payload_line, worker);
  if (answered.status() == Status::Stopped) return Failure::stopped();
  return answered ? ExchangeOutcome::Acknowledged : ExchangeOutcome::Failed;
}

// A taken entry, settled exactly once; one left unsettled (the worker was
// told to stop, or ran out of memory) goes back to the queue as not sent.
// Its document is written into `buffer`, which is emptied once the entry is
// settled: a huge document's memory is given back then, not at the next one.
class TakenEntry {
 public:
  TakenEntry(OutputQueue& queue, OutputEntry entry, core::JsonBuffer& buffer)
      : queue_(queue), entry_(std::move(entry)), buffer_(buffer) {}
  ~TakenEntry() {
    if (entry_) settle(ExchangeOutcome::NotSent);
  }
  TakenEntry(const TakenEntry&) = delete;
  TakenEntry& operator=(const TakenEntry&) = delete;

  OutputEntry& get() { return *entry_; }
  // The line to send (document_line.h).
  std::string_view payload_line() { return write_payload_line(*entry_, buffer_); }
  void settle(ExchangeOutcome outcome) noexcept {
    const bool lent = entry_->lent();
    queue_.settle(std::move(*entry_), outcome);
    entry_.reset();
    if (lent) buffer_.clear();
  }

 private:
  OutputQueue& queue_;
  std::optional<OutputEntry> entry_;
  core::JsonBuffer& buffer_;
};

// "12.3" seconds, for a log line.
std::string seconds_text(Clock::duration elapsed) {
  char text[32];
  const double seconds = std::chrono::duration<double>(elapsed).count();
  (void)std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

ZelkCollectorOutput::ZelkCollectorOutput(std::string address, std::string token_line,
                                         WorkerHandle worker, ConnectionSettings settings,
                                         WorkerTimings timings, OutputQueue* queue,
                                         std::optional<ConnectionScaler::Seat> seat)
    : address_(std::move(address)),
      token_line_(std::move(token_line)),
      worker_(std::move(worker)),
      settings_(std::move(settings)),
      timings_(timings),
      queue_(queue != nullptr ? queue : &output_queue()),
      seat_(std::move(seat)) {
  if (extra()) {
    timings_.backoff.max_elapsed_time = std::min<std::chrono::nanoseconds>(
        timings_.backoff.max_elapsed_time, timings_.extra_patience);
  }
}

void ZelkCollectorOutput::note_failed_attempt(const Failure& error) {
  ZELK_LOG(Level::Debug, kTargetOutput, "Connection attempt failed: ", error.text);
  // The workers the process asked for report outages; an extra one ends.
  if (extra()) return;
  if (!down_since_) down_since_ = Clock::now();
  if (outage_reported_ || error.status == Status::Refused) return;
  outage_reported_ = true;
  ZELK_LOG(Level::Warn, kTargetOutput,
           "Collector unreachable, documents wait in the queue until it answers: ", error.text);
}

void ZelkCollectorOutput::note_connected() {
  last_busy_ = Clock::now();
  if (outage_reported_ && down_since_) {
    ZELK_LOG(Level::Info, kTargetOutput, "Collector reachable again after ",
             seconds_text(Clock::now() - *down_since_), " s: delivery resumes");
  }
  outage_reported_ = false;
  down_since_.reset();
}

void ZelkCollectorOutput::note_connection_lost() {
  if (!down_since_) down_since_ = Clock::now();
}

Outcome<TlsConnection> ZelkCollectorOutput::recreate_stream() {
  WorkerHandle& worker = worker_;
  BackoffEnvironment environment = BackoffEnvironment::system();
  // Back-off delays are waits like any other: a stop or the exit ends them.
  environment.sleep = [&worker](std::chrono::nanoseconds delay) {
    worker.enter_state(WorkerState::BackingOff);
    return worker.sleep_for(delay, /*wake_on_flush=*/false);
  };
  auto result = connect_with_backoff(address_, token_line_, settings_, worker,
                                     std::move(environment), timings_.backoff,
                                     [this](const Failure& error) { note_failed_attempt(error); });
  if (result) {
    note_connected();
  } else if (result.status() != Status::Stopped) {
    worker.enter_state(WorkerState::BackingOff);
  }
  return result;
}

Status ZelkCollectorOutput::connect_first(std::optional<TlsConnection>& current) {
  auto first = recreate_stream();
  if (first) {
    current.emplace(std::move(first).value());
    worker_.enter_state(WorkerState::Idle);
    ZELK_LOG(Level::Info, kTargetOutput, "Start consume events");
    return Status::Done;
  }
  const Failure& error = first.error();
  if (error.status == Status::Stopped) return Status::Stopped;
  // The backlog waits for the others (the attempts are in the DEBUG lines).
  if (extra() && error.status != Status::Refused) return Status::Closed;
  ZELK_LOG(Level::Warn, kTargetOutput, "Error while creating TCP Stream. Error: ", error.text);
  // A refused token or an address that can never work ends the worker;
  // an outage at start-up is waited out like any later one.
  return error.status == Status::Refused ? Status::Refused : Status::Failed;
}

void ZelkCollectorOutput::start() {
  ZELK_LOG(Level::Trace, kTargetOutput, "Handle ZelkCollectorOutput::start");
  scheduling_.follow(queue_->queued_documents());
  std::optional<TlsConnection> current;
  const Status first = connect_first(current);
  if (first != Status::Done && first != Status::Failed) return;
  ZELK_LOG(Level::Info, kTargetOutput, "Consume event output loop started");

  // The first connection is replaced before any document goes out, unless
  // a flush is under way (the process is exiting, or its server stopping):
  // then what is queued goes out on it at once. An extra worker sends on
  // its first connection at once: the backlog that opened it waits.
  bool reconnect_needed = !extra();
  for (;;) {
    ZELK_LOG(Level::Trace, kTargetOutput, "In Loop");
    // Each pause of this pass wakes for a flush that begins after this look.
    const bool flushing = worker_.look_for_flush();
    if (reconnect_needed && !(current && flushing)) {
      const Status reconnected = wait_and_reconnect(current);
      if (reconnected == Status::Failed) continue;
      if (reconnected != Status::Done) return;
    }
    const Status sent = send_next_document(current);
    if (sent == Status::Stopped || sent == Status::Closed) return;
    // An extra worker that lost its connection leaves its document to the others.
    if (sent == Status::Failed && extra()) return;
    reconnect_needed = sent == Status::Failed;
  }
}

Status ZelkCollectorOutput::wait_and_reconnect(std::optional<TlsConnection>& current) {
  ZELK_LOG(Level::Trace, kTargetOutput, "TCP Stream need to recreate");
  worker_.enter_state(current ? WorkerState::Idle : WorkerState::BackingOff);
  if (!worker_.sleep_for(timings_.reconnect_wait, /*wake_on_flush=*/current.has_value())) {
    return Status::Stopped;
  }
  if (current && worker_.look_for_flush()) return Status::Done;
  auto next = recreate_stream();
  if (!next) {
    if (next.status() == Status::Stopped) return Status::Stopped;
    if (extra()) return Status::Closed;
    ZELK_LOG(Level::Warn, kTargetOutput, "Error recreate stream. Error: ", next.error().text);
    return Status::Failed;
  }
  current = std::move(next).value();  // closes the old one, silently
  return Status::Done;
}

Status ZelkCollectorOutput::pause_while_empty() {
  scheduling_.follow(0);
  if (no_longer_needed()) return Status::Closed;
  ZELK_LOG(Level::Info, kTargetOutput, "Not val");
  // A flush that begins meanwhile has documents to send: it wakes this.
  return worker_.sleep_for(timings_.idle_poll, /*wake_on_flush=*/true).status();
}

Status ZelkCollectorOutput::send_next_document(std::optional<TlsConnection>& current) {
  worker_.enter_state(WorkerState::Idle);
  ZELK_LOG(Level::Info, kTargetOutput, "Get OUTPUT_QUEUE");
  std::optional<OutputEntry> entry = queue_->take();
  if (!entry) return pause_while_empty();

  ZELK_LOG(Level::Info, kTargetOutput, "Start write bytes with payload");
  worker_.enter_state(WorkerState::Writing);
  TakenEntry taken(*queue_, std::move(*entry), core::JsonBuffer::of_this_thread());
  std::string_view line = taken.payload_line();
  if (taken.get().unwritable()) {
    ZELK_LOG(Level::Error, kTargetOutput, "Document could not be written (out of memory): dropped");
    taken.settle(ExchangeOutcome::Unwritable);
    return Status::Done;
  }
  const auto began = Clock::now();
  const Outcome<ExchangeOutcome> outcome = send_document_and_await_reply(*current, line, worker_);
  if (!outcome) return Status::Stopped;  // `taken` goes back as not sent
  const bool acknowledged = *outcome == ExchangeOutcome::Acknowledged;
  if (!acknowledged) {
    current.reset();
    note_connection_lost();
  }
  taken.settle(*outcome);
  if (!acknowledged) return Status::Failed;
  after_exchange(Clock::now() - began);
  return Status::Done;
}

void ZelkCollectorOutput::after_exchange(Clock::duration took) {
  last_busy_ = Clock::now();
  const std::size_t queued = queue_->queued_documents();
  scheduling_.follow(queued);
  if (!seat_) return;
  ConnectionScaler& scaler = seat_->scaler();
  scaler.note_exchange(took);
  if (scaler.should_grow(queued)) open_extra_worker();
}

bool ZelkCollectorOutput::no_longer_needed() {
  if (!extra() || !seat_->scaler().should_close_idle(last_busy_)) return false;
  ZELK_LOG(Level::Info, kTargetOutput,
           "Collector connection closed, no longer needed: ", seat_->scaler().open() - 1, " open");
  return true;
}

void ZelkCollectorOutput::open_extra_worker() {
  ConnectionScaler& scaler = seat_->scaler();
  try {
    std::optional<ConnectionScaler::Seat> seat = scaler.extra_seat();
    if (!seat) return;
    // None joins a life that is closed (the process exits) or stopping.
    Outcome<WorkerHandle> handle = WorkerHandle::join(worker_.life());
    if (!handle) return;
    ZELK_LOG(Level::Info, kTargetOutput,
             "Collector connection added for the backlog: ", scaler.open(), " open");
    ZelkCollectorOutput extra(address_, token_line_, std::move(*handle), settings_, timings_,
                              queue_, std::move(seat));
    // Not logged: the backlog goes out on the connections there are.
    (void)start_worker_thread(std::move(extra), nullptr, /*report=*/false);
  } catch (...) {
    // Out of memory: this worker goes on alone; the seat and handle go back.
  }
}

namespace {

void run_worker(ZelkCollectorOutput output, std::shared_ptr<std::atomic<bool>> ended) noexcept {
  try {
    output.start();
  } catch (const std::exception& error) {
    // Only memory exhaustion gets here; ending the thread beats ending the host.
    ZELK_LOG(Level::Error, kTargetOutput, "Output worker stopped: ", error.what());
  } catch (...) {
    ZELK_LOG(Level::Error, kTargetOutput, "Output worker stopped");
  }
  if (ended) ended->store(true);
}

}  // namespace

bool start_worker_thread(ZelkCollectorOutput output, std::shared_ptr<std::atomic<bool>> ended,
                         bool report) noexcept {
  try {
    ThreadsStartWithSignalsBlocked blocked;
    std::thread(run_worker, std::move(output), std::move(ended)).detach();
    return true;
  } catch (const std::exception& error) {
    if (report) {
      ZELK_LOG(Level::Error, kTargetOutput,
               "Unable to start the output worker thread: ", error.what());
    }
  } catch (...) {
    if (report) ZELK_LOG(Level::Error, kTargetOutput, "Unable to start the output worker thread");
  }
  return false;
}

}  // namespace zelk::output
