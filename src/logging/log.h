// Process-wide logger: one line per record on standard output.
//
//   [2018-03-09 14:03:07.500][zelkagent_core::output][INFO] message
//
// The fraction of the second takes 3, 6 or 9 digits, the fewest that show it
// exactly (.500, .123456, .000000001), and is left out when it is zero.
// A disabled level costs one relaxed load and one comparison; the message
// pieces are neither evaluated nor formatted then (see ZELK_LOG).
//
// The message texts written at each call site are fixed: operators and their
// log filters match them word for word, so never reword one.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelk::logging {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTargetLogging = "zelkagent_core::logging";
inline constexpr std::string_view kTargetOutput = "zelkagent_core::output";

std::string_view level_name(Level level) noexcept;

// The threshold every log call compares against first. Off until a logger is installed.
extern std::atomic<std::uint8_t> max_level;

inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= max_level.load(std::memory_order_relaxed);
}

// Formats and writes one record. Safe from any thread; never throws. Never
// waits for the output either (callers may hold the interpreter lock): a line
// the output cannot take at once is dropped and counted, and the count is
// reported in a WARN line of its own ("N log lines dropped: the log output
// was not writable") just before the next line that is written.
void write_record(Level level, std::string_view target, std::string_view message) noexcept;

// Where lines go and what time they carry; tests swap both.
using ClockFn = timespec (*)();
void set_clock(ClockFn clock) noexcept;
void set_output_fd(int fd) noexcept;

// fork()'s steps for the line lock: taken before, let go after, in the parent
// and in the child alike. The module registers them (init/process_hooks.h).
void lock_lines_for_fork() noexcept;
void unlock_lines_after_fork() noexcept;

// Joins message pieces: text, characters and integers.
namespace detail {
inline void append(std::string& out, std::string_view text) {
  out.append(text);
}
inline void append(std::string& out, const char* text) {
  out.append(text);
}
inline void append(std::string& out, const std::string& text) {
  out.append(text);
}
inline void append(std::string& out, char c) {
  out.push_back(c);
}
template <class Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, char> &&
                                          !std::is_same_v<Int, bool>,
                                      int> = 0>
void append(std::string& out, Int value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}
}  // namespace detail

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace zelk::logging

// Arguments after the target are evaluated only when the level is enabled.
#define ZELK_LOG(level, target, ...)                                                        \
  do {                                                                                      \
    if (::zelk::logging::enabled(level)) {                                                  \
      try {                                                                                 \
        ::zelk::logging::write_record(level, target, ::zelk::logging::concat(__VA_ARGS__)); \
      } catch (...) {                                                                       \
      }                                                                                     \
    }                                                                                       \
  } while (0)
