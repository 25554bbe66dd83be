/*
 * Moves an entry between its states by replacing the variant's value, which destroys what the old
 * state held, such as the transaction once its line is lent.
 */
#include "output/queue/output_entry.h"

#include <new>
#include <utility>

namespace zelk::output {

const core::Transaction* OutputEntry::unwritten() const noexcept {
  const auto* unwritten = std::get_if<Unwritten>(&state_);
  return unwritten != nullptr ? unwritten->ended.get() : nullptr;
}

void OutputEntry::lend(std::string_view line) noexcept {
  state_.emplace<Lent>(Lent{line});
}

void OutputEntry::make_unwritable() noexcept {
  state_.emplace<Unwritable>();
}

std::string_view OutputEntry::payload_line() const noexcept {
  if (const auto* lent = std::get_if<Lent>(&state_)) return lent->line;
  if (const auto* kept = std::get_if<Kept>(&state_)) return kept->line;
  return {};
}

void OutputEntry::keep_line() noexcept {
  const auto* lent = std::get_if<Lent>(&state_);
  if (lent == nullptr) return;
  try {
    // Copied before emplace, which destroys the Lent that lent points to; only this copy can run
    // out of memory.
    std::string line(lent->line);
    state_.emplace<Kept>(Kept{std::move(line)});
  } catch (const std::bad_alloc&) {
    make_unwritable();
  }
}

}  // namespace zelk::output
