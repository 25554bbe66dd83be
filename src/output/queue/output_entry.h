// One queued document and what its sending has come to so far.
//
// An entry is made from an ended transaction whose document is not written
// yet: the worker writes it when it first needs it, on its own thread
// (worker/document_line.h), so that ending a request costs its thread no
// writing. Each state of an entry is a type below, with what that state
// holds, and an entry is in exactly one of them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/nodes/transaction.h"

namespace zelk::output {

// A document goes out at most this many times: once, and once more on the
// next connection after a failed exchange.
inline constexpr int kMaxExchanges = 2;

class OutputEntry {
 public:
  // The ended transaction, its document not written yet.
  struct Unwritten {
    std::unique_ptr<core::Transaction> ended;
  };
  // Written by the worker into its own buffer, and sent from there: the line
  // (the document and CR LF) is valid until that worker writes another
  // document; it is copied out (Kept) if the entry goes back to the queue.
  struct Lent {
    std::string_view line;
  };
  // The line, the entry's own: an entry that went back to the queue.
  struct Kept {
    std::string line;
  };
  // The document could not be written or kept (memory ran out): there is no
  // line to send, and the entry is dropped as failed.
  struct Unwritable {};
  using State = std::variant<Unwritten, Lent, Kept, Unwritable>;

  // An entry in `state`, weighing `bytes` against the queue's bound.
  OutputEntry(State state, std::size_t bytes) noexcept : state_(std::move(state)), bytes_(bytes) {}

  // An ended transaction and the estimate of its document's size made when
  // it ended (core::estimate_document_bytes).
  OutputEntry(std::unique_ptr<core::Transaction> ended, std::size_t estimated_bytes) noexcept
      : OutputEntry(Unwritten{std::move(ended)}, estimated_bytes) {}

  // What the entry weighs against the queue's bound, fixed when it was made:
  // the estimate for its document.
  std::size_t bytes() const noexcept { return bytes_; }

  const State& state() const noexcept { return state_; }
  // The transaction whose document is still to be written; null in any
  // other state.
  const core::Transaction* unwritten() const noexcept;
  bool unwritable() const noexcept { return std::holds_alternative<Unwritable>(state_); }
  bool lent() const noexcept { return std::holds_alternative<Lent>(state_); }

  // The worker wrote the document: Lent `line`, which lives in its buffer.
  // The transaction is freed (its nodes go back to the transaction cache's
  // pool).
  void lend(std::string_view line) noexcept;
  // The worker could not write the document: Unwritable, the transaction freed.
  void make_unwritable() noexcept;

  // The line to send, Lent or Kept; empty in any other state.
  std::string_view payload_line() const noexcept;

  // Copies a Lent line into the entry (Kept), for an entry that goes back to
  // the queue. Out of memory, the entry becomes Unwritable.
  void keep_line() noexcept;

  // Exchanges of this entry that failed after its line was written (or begun).
  int failed_exchanges() const noexcept { return failed_exchanges_; }
  void count_failed_exchange() noexcept { ++failed_exchanges_; }

 private:
  State state_;
  std::size_t bytes_;
  int failed_exchanges_ = 0;
};

}  // namespace zelk::output
