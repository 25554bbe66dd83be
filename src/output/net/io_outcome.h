// What one I/O step of the output came to: a wait for the socket, one TLS
// library call, a read, a write, a look for waiting bytes.
//
// One type for every step, so that each caller reads the same five answers
// and hands on what it cannot handle itself (a stop, above all) unchanged.
// A time-out is Failed with its own text: every caller treats it as any
// other failure, and the text is what the log shows. A value that may be
// missing for a reason stays a Result<T> (connection_error.h).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace zelk::output {

enum class IoStatus {
  Done,        // the step did its work; `bytes` says how much it moved
  WouldBlock,  // nothing could move without waiting (only from steps that never wait)
  Closed,      // the peer ended the stream: close notification, or TCP closed without one
  Failed,      // a system or TLS error, or the deadline passed: see `error`
  Stopped,     // the workers were told to stop: unwind, freeing what is held, and end
};

struct [[nodiscard]] IoOutcome {
  IoStatus status = IoStatus::Failed;
  std::size_t bytes = 0;
  // Failed and Closed: the description as a log line shows it.
  std::string error;

  static IoOutcome done(std::size_t bytes = 0) { return {IoStatus::Done, bytes, {}}; }
  static IoOutcome would_block() { return {IoStatus::WouldBlock, 0, {}}; }
  static IoOutcome closed(std::string text) { return {IoStatus::Closed, 0, std::move(text)}; }
  static IoOutcome failed(std::string text) { return {IoStatus::Failed, 0, std::move(text)}; }
  static IoOutcome stopped() { return {IoStatus::Stopped, 0, {}}; }

  bool ok() const noexcept { return status == IoStatus::Done; }
};

}  // namespace zelk::output
