// What an output worker is doing, by name, and what stop, exit and fork do
// to it in each state. kWorkerStateRules is the one statement of those
// rules: docs/output.md shows the same table, and a test holds the two equal.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zelk::output {

enum class WorkerState {
  BackingOff,
  Resolving,
  Connecting,
  Handshake,
  Token,
  Idle,
  Writing,
  WaitingReply,
  Parked,
  Ended,
};
inline constexpr std::size_t kWorkerStateCount = static_cast<std::size_t>(WorkerState::Ended) + 1;

// One row of the table: the state's name and, in words, what the worker is
// doing there and what a stop (tests), the process's exit and a fork() meet.
struct WorkerStateRules {
  WorkerState state;
  std::string_view name;
  std::string_view doing;
  std::string_view stop;
  std::string_view exit;
  std::string_view fork;
};

inline constexpr std::string_view kOutOfTls = "waits until it is out of TLS code";
inline constexpr std::string_view kFlushWaits = "flush waits for it, then it parks";
inline constexpr std::string_view kRepliedAtClose =
    "flushes; at the close, awaits its reply (a quarter of a second at most), parks";

// In WorkerState order.
inline constexpr std::array<WorkerStateRules, kWorkerStateCount> kWorkerStateRules{{
    {WorkerState::BackingOff, "backing off", "waiting before an attempt", "wakes, ends",
     "not waited for; parks", "goes on"},
    {WorkerState::Resolving, "resolving", "looking up the collector's name (outside the gate)",
     "ends after it", "parks after it", "goes on"},
    {WorkerState::Connecting, "connecting",
     "reading the trust store (when the shared TLS context is built), TCP connect", "wakes, ends",
     kFlushWaits, kOutOfTls},
    {WorkerState::Handshake, "handshake", "TLS handshake", "wakes, ends", kFlushWaits, kOutOfTls},
    {WorkerState::Token, "token", "token sent, answer awaited", "wakes, ends", kFlushWaits,
     kOutOfTls},
    {WorkerState::Idle, "idle",
     "connected, queue empty (or waiting to replace its first connection)", "wakes, ends",
     "flushes on this connection, parks", "goes on"},
    {WorkerState::Writing, "writing", "writing a document (and having it written to JSON first)",
     "wakes, ends", kRepliedAtClose, kOutOfTls},
    {WorkerState::WaitingReply, "waiting for the reply", "document sent, reply awaited",
     "wakes, ends", kRepliedAtClose, "goes on"},
    {WorkerState::Parked, "parked", "blocked for good at exit", "—", "—",
     "does not exist in the child"},
    {WorkerState::Ended, "ended",
     "returned: refused token, address or token that can never work, stopped", "—", "—", "—"},
}};

constexpr bool rules_in_state_order() noexcept {
  for (std::size_t index = 0; index < kWorkerStateCount; ++index) {
    if (kWorkerStateRules[index].state != static_cast<WorkerState>(index)) return false;
  }
  return true;
}
static_assert(rules_in_state_order(), "kWorkerStateRules must list the states in their order");

constexpr std::string_view to_string(WorkerState state) noexcept {
  return kWorkerStateRules[static_cast<std::size_t>(state)].name;
}

// Whether a worker in this state may still deliver what is queued, so that
// an exit flush waits for it.
constexpr bool can_deliver(WorkerState state) noexcept {
  return state != WorkerState::BackingOff && state != WorkerState::Parked &&
         state != WorkerState::Ended;
}

}  // namespace zelk::output
