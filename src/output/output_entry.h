// One queued document and what its sending has come to so far.
//
// Everything the queue and the worker do with an entry's bytes goes through
// this type, so that an entry can one day carry something other than finished
// text without the queue or the worker noticing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::output {

// A document goes out at most this many times: once, and once more on the
// next connection after a failed exchange.
inline constexpr int kMaxExchanges = 2;

class OutputEntry {
 public:
  // A finished document, without a line terminator.
  explicit OutputEntry(std::string document) noexcept : line_(std::move(document)) {}

  // What the entry weighs against the queue's bound: its document's bytes.
  std::size_t bytes() const noexcept { return line_.size() - (terminated_ ? 2 : 0); }

  // The document, without its line terminator.
  std::string_view document() const noexcept { return std::string_view(line_).substr(0, bytes()); }

  // The line the worker writes: the document and CR LF.
  std::string_view payload_line();

  // Exchanges of this entry that failed after its line was written (or begun).
  int failed_exchanges() const noexcept { return failed_exchanges_; }
  void count_failed_exchange() noexcept { ++failed_exchanges_; }

 private:
  std::string line_;
  bool terminated_ = false;
  int failed_exchanges_ = 0;
};

}  // namespace zelk::output
