#include "output/collector_output.h"

#include <optional>
#include <thread>

#include "logging/log.h"
#include "output/log_quote.h"
#include "output/output_queue.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

constexpr std::size_t kReplyBufferSize = 128;

// Sends one document line and reads one reply. False when the connection
// must be replaced.
bool exchange(TlsConnection& connection, std::string payload_line) {
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare send payload val ", quote_for_log(payload_line));
  // A failed write shows in the read that follows.
  (void)connection.write_all(payload_line);
  ZELK_LOG(Level::Info, kTargetOutput, "Start read bytes after write payload");

  char reply[kReplyBufferSize];
  ReadOutcome read = connection.read_once(reply, sizeof reply);
  switch (read.status) {
    case ReadOutcome::Status::Failed:
      ZELK_LOG(Level::Error, kTargetOutput, "Error while read payload response ", read.error);
      return false;
    case ReadOutcome::Status::EndOfStream:
      ZELK_LOG(Level::Warn, kTargetOutput, "Remote server close connect");
      return false;
    case ReadOutcome::Status::Data:
      ZELK_LOG(Level::Trace, kTargetOutput, "Success write trace payload");
      return true;
  }
  return false;
}

}  // namespace

ZelkCollectorOutput::ZelkCollectorOutput(std::string address, std::string token_line,
                                         ConnectionSettings settings, WorkerTimings timings)
    : address_(std::move(address)),
      token_line_(std::move(token_line)),
      settings_(std::move(settings)),
      timings_(timings) {}

Result<TlsConnection> ZelkCollectorOutput::recreate_stream() {
  return output::recreate_stream(address_, token_line_, settings_, BackoffEnvironment::system());
}

void ZelkCollectorOutput::start() {
  ZELK_LOG(Level::Trace, kTargetOutput, "Handle ZelkCollectorOutput::start");
  auto first = recreate_stream();
  if (failed(first)) {
    ZELK_LOG(Level::Warn, kTargetOutput,
             "Error while creating TCP Stream. Error: ", std::get<ConnectionError>(first).text);
    return;
  }
  std::optional<TlsConnection> current(std::get<0>(std::move(first)));
  ZELK_LOG(Level::Info, kTargetOutput, "Start consume events");
  ZELK_LOG(Level::Info, kTargetOutput, "Consume event output loop started");

  // The first connection is replaced before any document goes out.
  bool reconnect_needed = true;
  for (;;) {
    ZELK_LOG(Level::Trace, kTargetOutput, "In Loop");
    if (reconnect_needed) {
      ZELK_LOG(Level::Trace, kTargetOutput, "TCP Stream need to recreate");
      std::this_thread::sleep_for(timings_.reconnect_wait);
      auto next = recreate_stream();
      if (failed(next)) {
        ZELK_LOG(Level::Warn, kTargetOutput,
                 "Error recreate stream. Error: ", std::get<ConnectionError>(next).text);
        continue;
      }
      current = std::get<0>(std::move(next));  // closes the old one, silently
      reconnect_needed = false;
    }

    ZELK_LOG(Level::Info, kTargetOutput, "Get OUTPUT_QUEUE");
    std::optional<std::string> entry = output_queue().take();
    if (!entry) {
      ZELK_LOG(Level::Info, kTargetOutput, "Not val");
      std::this_thread::sleep_for(timings_.idle_poll);
      continue;
    }

    ZELK_LOG(Level::Info, kTargetOutput, "Start write bytes with payload");
    std::string payload_line = std::move(*entry);
    payload_line += "\r\n";
    // The entry is gone from the queue either way: a failed exchange loses it.
    if (!exchange(*current, std::move(payload_line))) reconnect_needed = true;
  }
}

}  // namespace zelk::output
