#include "logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "logging/line_sink.h"
#include "logging/timestamp.h"

namespace zelk::logging {

std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

namespace {

timespec realtime_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::atomic<ClockFn> clock_fn{&realtime_now};
std::atomic<int> output_fd{STDOUT_FILENO};

// Serializes whole lines so that threads never interleave within one. Never
// destroyed (a detached worker may log while the process exits), and held
// across fork() (lock_lines_for_fork) so that a child never inherits it
// locked by a thread that does not exist there.
std::mutex& stdout_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// Where lines wait for a descriptor that cannot take them yet; used under the
// line lock only, and never destroyed, like it.
LineSink& output_sink() {
  static LineSink* const sink = new LineSink;
  return *sink;
}

LineSink& error_sink() {
  static LineSink* const sink = new LineSink;
  return *sink;
}

void append_line(std::string& out, const timespec& when, Level level, std::string_view target,
                 std::string_view message) {
  out.push_back('[');
  append_timestamp(out, when);
  out.append("][");
  out.append(target);
  out.append("][");
  out.append(level_name(level));
  out.append("] ");
  out.append(message);
  out.push_back('\n');
}

void report_failure(const std::string& line, Level level, std::string_view target, int error) {
  std::string report = "Error performing logging.\n\tattempted to log: ";
  report.append(line, 0, line.size() - 1);  // without its line break
  report.append("\n\trecord: Record { level: ");
  report.append(level_name(level));
  report.append(", target: \"");
  report.append(target);
  report.append("\" }\n\tlogging error: ");
  // strerror() may share one buffer between threads; the GNU strerror_r
  // gives the same text from a buffer of ours (or from its own table).
  char buffer[256];
  report.append(strerror_r(error, buffer, sizeof buffer));
  report.push_back('\n');
  // Nothing more can be done if standard error fails too, or cannot take
  // the report now: it is lost.
  int ignored = 0;
  (void)error_sink().offer(STDERR_FILENO, report, ignored);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

void set_clock(ClockFn clock) noexcept {
  clock_fn.store(clock ? clock : &realtime_now);
}

void set_output_fd(int fd) noexcept {
  output_fd.store(fd);
}

void lock_lines_for_fork() noexcept {
  stdout_lock().lock();
}

void unlock_lines_after_fork() noexcept {
  stdout_lock().unlock();
}

void write_record(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level) || level == Level::Off) return;
  try {
    std::string line;
    line.reserve(40 + target.size() + message.size());
    // The time zone conversion takes the C library's own lock; doing it under
    // ours (which fork() waits for) keeps a forked child from inheriting that
    // lock held by another thread.
    std::lock_guard<std::mutex> guard(stdout_lock());
    const timespec now = clock_fn.load()();
    append_line(line, now, level, target, message);

    // Lines dropped since the last one written are reported just before it.
    LineSink& sink = output_sink();
    const std::uint64_t dropped = sink.dropped();
    std::string text;
    if (dropped > 0) {
      append_line(text, now, Level::Warn, kTargetLogging,
                  concat(dropped, " log lines dropped: the log output was not writable"));
    }
    text.append(line);
    int error = 0;
    switch (sink.offer(output_fd.load(), text, error)) {
      case LineSink::Outcome::Taken:
        if (dropped > 0) sink.reset_dropped();
        break;
      case LineSink::Outcome::Dropped:
        break;
      case LineSink::Outcome::Failed:
        report_failure(line, level, target, error);
        break;
    }
  } catch (...) {
    // Out of memory while formatting: drop the line rather than disturb the host.
  }
}

}  // namespace zelk::logging
