// One queued document and what its sending has come to so far.
//
// An entry holds either finished text or an ended transaction whose document
// is written when the worker first needs it, on the worker's thread: ending a
// request then costs its thread no writing. Everything the queue and the
// worker do with an entry's bytes goes through this type.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/nodes/transaction.h"

namespace zelk::output {

// A document goes out at most this many times: once, and once more on the
// next connection after a failed exchange.
inline constexpr int kMaxExchanges = 2;

class OutputEntry {
 public:
  // A finished document, without a line terminator.
  explicit OutputEntry(std::string document) noexcept
      : line_(std::move(document)), bytes_(line_.size()) {}

  // An ended transaction and the estimate of its document's size made when
  // it ended (core::estimate_document_bytes).
  OutputEntry(std::unique_ptr<core::Transaction> ended, std::size_t estimated_bytes) noexcept
      : ended_(std::move(ended)), bytes_(estimated_bytes) {}

  // What the entry weighs against the queue's bound, fixed when it was made:
  // the document's size, or the estimate for a document not written yet.
  std::size_t bytes() const noexcept { return bytes_; }

  OutputEntry(OutputEntry&& other) noexcept;
  OutputEntry& operator=(OutputEntry&& other) noexcept;
  OutputEntry(const OutputEntry&) = delete;
  OutputEntry& operator=(const OutputEntry&) = delete;
  ~OutputEntry();

  // The document, without its line terminator; written first if need be.
  std::string_view document();

  // The line the worker writes: the document and CR LF. A document written
  // here stays in the calling thread's JSON buffer, not copied: the line is
  // valid until that thread writes another document, or until `keep_line`.
  std::string_view payload_line();

  // Copies a line still in a thread's buffer into the entry, for an entry
  // that goes back to the queue. Out of memory, the entry becomes unwritable.
  void keep_line() noexcept;

  // The document could not be written (memory ran out): there is no line to
  // send, and the entry must be dropped as failed.
  bool unwritable() const noexcept { return unwritable_; }

  // Exchanges of this entry that failed after its line was written (or begun).
  int failed_exchanges() const noexcept { return failed_exchanges_; }
  void count_failed_exchange() noexcept { ++failed_exchanges_; }

 private:
  // Turns the ended transaction into text and frees it (its nodes go back to
  // the transaction cache's pool).
  void write_document();

  // Empties the thread's buffer if it still holds this entry's line.
  void release_borrowed() noexcept;

  std::unique_ptr<core::Transaction> ended_;
  std::string line_;
  std::string_view borrowed_;  // the line, in the writing thread's buffer
  std::size_t bytes_;
  bool terminated_ = false;
  bool unwritable_ = false;
  int failed_exchanges_ = 0;
};

}  // namespace zelk::output
