#include "output/collector_output.h"

#include <optional>

#include "logging/log.h"
#include "output/log_quote.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

constexpr std::size_t kReplyBufferSize = 128;

// Sends one document line and reads one reply.
Exchange exchange(TlsConnection& connection, OutputEntry& entry) {
  // Bytes that arrived before this document (the rest of a long token answer
  // or of an earlier reply) must not be taken for its acknowledgement.
  DiscardOutcome stale = connection.discard_waiting_bytes();
  switch (stale.status) {
    case DiscardOutcome::Status::Clear:
      break;
    case DiscardOutcome::Status::EndOfStream:
      ZELK_LOG(Level::Warn, kTargetOutput, "Remote server close connect");
      return Exchange::NotSent;
    case DiscardOutcome::Status::Failed:
      ZELK_LOG(Level::Error, kTargetOutput, "Error while read payload response ", stale.error);
      return Exchange::NotSent;
  }

  std::string_view payload_line = entry.payload_line();
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare send payload val ", quote_for_log(payload_line));
  WriteOutcome written = connection.write_all(payload_line);
  if (written.error) {
    // Part of the line may have gone out: it counts as a failed exchange.
    ZELK_LOG(Level::Error, kTargetOutput, "Error while write payload ", *written.error);
    return Exchange::Failed;
  }
  ZELK_LOG(Level::Info, kTargetOutput, "Start read bytes after write payload");

  char reply[kReplyBufferSize];
  ReadOutcome read = connection.read_once(reply, sizeof reply);
  switch (read.status) {
    case ReadOutcome::Status::Failed:
      ZELK_LOG(Level::Error, kTargetOutput, "Error while read payload response ", read.error);
      return Exchange::Failed;
    case ReadOutcome::Status::EndOfStream:
      ZELK_LOG(Level::Warn, kTargetOutput, "Remote server close connect");
      return Exchange::Failed;
    case ReadOutcome::Status::Data:
      ZELK_LOG(Level::Trace, kTargetOutput, "Success write trace payload");
      return Exchange::Acknowledged;
  }
  return Exchange::Failed;
}

// Whether this worker holds a working authenticated connection, as the exit
// flush sees it.
class ConnectionPresence {
 public:
  explicit ConnectionPresence(OutputQueue& queue) : queue_(queue) {}
  ~ConnectionPresence() { down(); }
  ConnectionPresence(const ConnectionPresence&) = delete;
  ConnectionPresence& operator=(const ConnectionPresence&) = delete;

  void up() {
    if (connected_) return;
    connected_ = true;
    counted_ = queue_.connection_up();
  }
  void down() {
    if (!connected_) return;
    connected_ = false;
    if (counted_) queue_.connection_down();
    counted_ = false;
  }
  bool connected() const noexcept { return connected_; }

 private:
  OutputQueue& queue_;
  bool connected_ = false;
  bool counted_ = false;
};

// A taken entry, settled exactly once; one left unsettled (the exchange
// threw) goes back to the queue as not sent.
class TakenEntry {
 public:
  TakenEntry(OutputQueue& queue, OutputEntry entry) : queue_(queue), entry_(std::move(entry)) {}
  ~TakenEntry() {
    if (entry_) queue_.settle(std::move(*entry_), Exchange::NotSent);
  }
  TakenEntry(const TakenEntry&) = delete;
  TakenEntry& operator=(const TakenEntry&) = delete;

  OutputEntry& get() { return *entry_; }
  void settle(Exchange outcome) {
    queue_.settle(std::move(*entry_), outcome);
    entry_.reset();
  }

 private:
  OutputQueue& queue_;
  std::optional<OutputEntry> entry_;
};

}  // namespace

ZelkCollectorOutput::ZelkCollectorOutput(std::string address, std::string token_line,
                                         ConnectionSettings settings, WorkerTimings timings,
                                         OutputQueue* queue)
    : address_(std::move(address)),
      token_line_(std::move(token_line)),
      settings_(std::move(settings)),
      timings_(timings),
      queue_(queue != nullptr ? queue : &output_queue()) {}

Result<TlsConnection> ZelkCollectorOutput::recreate_stream() {
  return output::recreate_stream(address_, token_line_, settings_, BackoffEnvironment::system(),
                                 timings_.backoff);
}

void ZelkCollectorOutput::start() {
  OutputQueue& queue = *queue_;
  ZELK_LOG(Level::Trace, kTargetOutput, "Handle ZelkCollectorOutput::start");
  ConnectionPresence presence(queue);
  std::optional<TlsConnection> current;
  {
    auto first = recreate_stream();
    if (!first.ok()) {
      ZELK_LOG(Level::Warn, kTargetOutput,
               "Error while creating TCP Stream. Error: ", first.error().text);
      // A refused token or an address that can never work ends the worker;
      // an outage at start-up is waited out like any later one.
      if (first.error().kind == ConnectionError::Kind::Permanent) return;
    } else {
      current.emplace(std::move(first).value());
      presence.up();
      ZELK_LOG(Level::Info, kTargetOutput, "Start consume events");
    }
  }
  ZELK_LOG(Level::Info, kTargetOutput, "Consume event output loop started");

  // The first connection is replaced before any document goes out, unless
  // the process is exiting: then what is queued goes out on it at once.
  bool reconnect_needed = true;
  auto send_on_current = [&] { return presence.connected() && queue.flushing(); };
  auto stopped = [&] {
    if (!queue.stopping()) return false;
    queue.end_of_work();
    return true;
  };
  for (;;) {
    if (stopped()) return;
    ZELK_LOG(Level::Trace, kTargetOutput, "In Loop");
    if (reconnect_needed && !send_on_current()) {
      ZELK_LOG(Level::Trace, kTargetOutput, "TCP Stream need to recreate");
      queue.pause(timings_.reconnect_wait, /*wake_on_flush=*/presence.connected());
      if (stopped()) return;
      if (!send_on_current()) {
        auto next = recreate_stream();
        if (!next.ok()) {
          ZELK_LOG(Level::Warn, kTargetOutput, "Error recreate stream. Error: ", next.error().text);
          continue;
        }
        current = std::move(next).value();  // closes the old one, silently
        presence.up();
      }
    }
    reconnect_needed = false;

    ZELK_LOG(Level::Info, kTargetOutput, "Get OUTPUT_QUEUE");
    std::optional<OutputEntry> entry = queue.take();
    if (!entry) {
      ZELK_LOG(Level::Info, kTargetOutput, "Not val");
      queue.pause(timings_.idle_poll, /*wake_on_flush=*/false);
      continue;
    }

    ZELK_LOG(Level::Info, kTargetOutput, "Start write bytes with payload");
    TakenEntry taken(queue, std::move(*entry));
    Exchange outcome = exchange(*current, taken.get());
    if (outcome != Exchange::Acknowledged) {
      // The exit flush no longer waits for this worker.
      presence.down();
      reconnect_needed = true;
    }
    taken.settle(outcome);
  }
}

}  // namespace zelk::output
