// Hands whole log lines to a descriptor without ever waiting for it.
//
// The logger's callers may hold the interpreter lock (and the output's
// shared TLS context's lock while it reads the trust store), so a log line
// must never wait on a slow reader: a stalled pipe would stop every Python
// thread. A line the descriptor cannot take now is dropped
// and counted. Output is never cut or interleaved: a line is written in
// pieces of at most PIPE_BUF bytes (each taken whole by a pipe that polls
// writable), and when the descriptor stops taking them part way, the rest is
// kept and finished before anything else is written.
//
// Not thread-safe: the logger calls it under its line lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::logging {

class LineSink {
 public:
  enum class Outcome {
    Taken,    // written, or begun and kept to finish first next time
    Dropped,  // the descriptor could not take it now; counted in dropped()
    Failed,   // the write failed; errno value in `error`
  };

  // Writes `text` (whole lines) to `fd` as far as it goes without waiting.
  Outcome offer(int fd, std::string_view text, int& error);

  // Lines dropped since the last report; the caller reports and resets them.
  std::uint64_t dropped() const noexcept { return dropped_; }
  void reset_dropped() noexcept { dropped_ = 0; }

 private:
  // Writes from `data` while `fd` polls writable; returns the bytes written,
  // or -1 with `error` set when a write fails.
  static long write_now(int fd, std::string_view data, int& error);

  std::string unfinished_;  // the rest of a line begun and not yet finished
  std::uint64_t dropped_ = 0;
};

}  // namespace zelk::logging
