#include "output/queue/output_entry.h"

#include <new>
#include <utility>

#include "core/document/document_writer.h"

namespace zelk::output {

OutputEntry::OutputEntry(OutputEntry&& other) noexcept
    : ended_(std::move(other.ended_)),
      line_(std::move(other.line_)),
      borrowed_(std::exchange(other.borrowed_, {})),
      bytes_(other.bytes_),
      terminated_(other.terminated_),
      unwritable_(other.unwritable_),
      failed_exchanges_(other.failed_exchanges_) {}

OutputEntry& OutputEntry::operator=(OutputEntry&& other) noexcept {
  if (this != &other) {
    release_borrowed();
    ended_ = std::move(other.ended_);
    line_ = std::move(other.line_);
    borrowed_ = std::exchange(other.borrowed_, {});
    bytes_ = other.bytes_;
    terminated_ = other.terminated_;
    unwritable_ = other.unwritable_;
    failed_exchanges_ = other.failed_exchanges_;
  }
  return *this;
}

OutputEntry::~OutputEntry() {
  release_borrowed();
}

void OutputEntry::release_borrowed() noexcept {
  if (borrowed_.empty()) return;
  // Only the thread that wrote the line has it in its own buffer; a huge
  // document's memory is given back here rather than at the next document.
  core::JsonBuffer& out = core::JsonBuffer::of_this_thread();
  if (out.view().data() == borrowed_.data()) out.clear();
  borrowed_ = {};
}

void OutputEntry::write_document() {
  if (!ended_) return;
  try {
    // The worker's own buffer keeps its memory from one document to the
    // next; the line is sent from it, and copied out only if it must wait
    // for another exchange.
    core::JsonBuffer& out = core::JsonBuffer::of_this_thread();
    core::write_document(*ended_, out);
    out.append("\r\n");
    borrowed_ = out.view();
    terminated_ = true;
  } catch (const std::bad_alloc&) {
    // Never an empty or partial line in the document's place.
    core::JsonBuffer::of_this_thread().clear();
    borrowed_ = {};
    line_.clear();
    unwritable_ = true;
  }
  ended_.reset();
}

void OutputEntry::keep_line() noexcept {
  if (borrowed_.empty()) return;
  try {
    line_.assign(borrowed_);
  } catch (const std::bad_alloc&) {
    line_.clear();
    unwritable_ = true;
  }
  release_borrowed();
}

std::string_view OutputEntry::document() {
  write_document();
  keep_line();  // a caller may hold several documents at once
  std::string_view line(line_);
  return terminated_ ? line.substr(0, line.size() - 2) : line;
}

std::string_view OutputEntry::payload_line() {
  write_document();
  if (!borrowed_.empty()) return borrowed_;
  // Terminated in place, once: a re-sent entry reuses its line.
  if (!terminated_ && !unwritable_) {
    try {
      line_ += "\r\n";
      terminated_ = true;
    } catch (const std::bad_alloc&) {
      line_.clear();
      unwritable_ = true;
    }
  }
  return line_;
}

}  // namespace zelk::output
