/*
 * Checks how a log line is built and delivered: the fraction and zone of its timestamp, the
 * parsing of a numeric level setting, and the logger writing into a pipe or a temporary file. The
 * logger, its output descriptor, its clock and TZ are process-wide state that one test leaves to
 * the next. InstallsOnceAndWritesTheLineLayout must therefore be the first in its process to call
 * setup_logging, because it expects no level to be enabled before that. The logger tests point the
 * output back at standard output before they close their own descriptor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/configure.h"
#include "logging/log.h"
#include "logging/timestamp.h"

namespace zelk::logging {
namespace {

TEST(Timestamp, FractionHasTheFewestExactDigits) {
  setenv("TZ", "UTC", 1);
  // Setting TZ alone need not reach functions such as localtime_r; tzset makes the C library read
  // it again.
  tzset();
  struct Case {
    long nanos;
    const char* text;
  };
  // Digits come in groups of three: 120'000'000 ns gives .120 and not .12, 123'456'000 needs six
  // digits, and 1 ns needs all nine. Zero drops the dot as well.
  const Case cases[] = {
      {0, "2018-03-09 14:03:07"},
      {120'000'000, "2018-03-09 14:03:07.120"},
      {500'000'000, "2018-03-09 14:03:07.500"},
      {123'456'000, "2018-03-09 14:03:07.123456"},
      {123'456'789, "2018-03-09 14:03:07.123456789"},
      {1'000, "2018-03-09 14:03:07.000001"},
      {1, "2018-03-09 14:03:07.000000001"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_timestamp(out, timespec{1520604187, c.nanos});
    EXPECT_EQ(out, c.text);
  }
}

TEST(Timestamp, UsesTheLocalTimeZone) {
  setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
  tzset();
  std::string out;
  append_timestamp(out, timespec{1520604187, 0});
  EXPECT_EQ(out, "2018-03-09 16:03:07");
  // Later tests in the same process would otherwise inherit the two-hour shift.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LevelValue, ParseTable) {
  struct Case {
    const char* text;
    int value;  // -1: refused
  };
  // Accepted text is one optional plus sign and decimal digits with a value from 0 to 255; leading
  // zeros are fine. 256 is one too many for the uint8_t result, and the twenty nines do not fit 64
  // bits either, so overflow must be refused and not wrap to a small level.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"+2", 2},
      {"3", 3},
      {"255", 255},
      {"007", 7},
      {"256", -1},
      {"", -1},
      {" 1", -1},
      {"1 ", -1},
      {"-1", -1},
      {"1.0", -1},
      {"+", -1},
      {"++1", -1},
      {"one", -1},
      {"\xff", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    auto parsed = parse_level_value(c.text);
    if (c.value < 0) {
      EXPECT_FALSE(parsed.has_value()) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(parsed, std::optional<std::uint8_t>(c.value)) << '"' << c.text << '"';
    }
  }
  EXPECT_EQ(threshold_for(0), Level::Warn);
  EXPECT_EQ(threshold_for(1), Level::Info);
  EXPECT_EQ(threshold_for(2), Level::Debug);
  EXPECT_EQ(threshold_for(3), Level::Trace);
  EXPECT_EQ(threshold_for(255), Level::Trace);
}

timespec fixed_clock() {
  return timespec{1520604187, 500'000'000};
}

TEST(Logger, InstallsOnceAndWritesTheLineLayout) {
  setenv("TZ", "UTC", 1);
  tzset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  set_output_fd(fds[1]);
  set_clock(&fixed_clock);

  EXPECT_FALSE(enabled(Level::Error));  // nothing installed yet
  EXPECT_TRUE(setup_logging(1));
  // Had this call taken effect, level 3 would enable Trace and the Debug check below would fail.
  EXPECT_FALSE(setup_logging(3));  // the first logger stays
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));

  bool evaluated = false;
  auto side_effect = [&] {
    evaluated = true;
    return "x";
  };
  // The macro has to test the level before it evaluates its arguments; a plain function call would
  // run side_effect first and set the flag.
  ZELK_LOG(Level::Debug, kTargetOutput, side_effect());
  EXPECT_FALSE(evaluated);  // disabled levels do not format their message

  ZELK_LOG(Level::Warn, kTargetOutput, "dropped ", 3, " documents");
  ZELK_LOG(Level::Error, "t", "e");
  set_output_fd(STDOUT_FILENO);
  set_clock(nullptr);
  close(fds[1]);

  char buffer[512];
  // Both lines are already in the pipe and together are far shorter than the buffer, so one read
  // returns them both.
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "[2018-03-09 14:03:07.500][zelkagent_core::output][WARN] dropped 3 documents\n"
            "[2018-03-09 14:03:07.500][t][ERROR] e\n");
}

// The output worker logs beside the threads that serve requests: records from
// many threads at once must each come out as one whole line.
TEST(Logger, LinesFromManyThreadsStayWholeAndNoneIsLost) {
  // The result is ignored because it depends on whether another test ran first. Warn is enabled at
  // every level setting, so either logger will do.
  setup_logging(1);  // the first logger stays; this only makes sure there is one
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  set_output_fd(fileno(file));

  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  const std::string padding(200, 'p');  // long lines, more room to interleave
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        ZELK_LOG(Level::Warn, kTargetOutput, "thread ", t, " line ", i, " ", padding);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  set_output_fd(STDOUT_FILENO);

  // The logger wrote through the descriptor and left the shared file offset at the end, so reading
  // has to start over from the beginning.
  std::rewind(file);
  std::set<std::string> seen;
  // Must hold a whole line, here under 300 bytes; fgets would split a longer one and the count
  // would be wrong.
  char line[512];
  int count = 0;
  while (std::fgets(line, sizeof line, file)) {
    ++count;
    const std::string_view text(line);
    // "[<time>][zelkagent_core::output][WARN] thread T line I ppp...\n"
    const std::size_t end_of_time = text.find("][");
    ASSERT_EQ(text.front(), '[') << text;
    ASSERT_NE(end_of_time, std::string_view::npos) << text;
    const std::string_view rest = text.substr(end_of_time + 1);
    const std::string_view head = "[zelkagent_core::output][WARN] thread ";
    ASSERT_EQ(rest.substr(0, head.size()), head) << text;
    ASSERT_EQ(rest.substr(rest.size() - padding.size() - 1), padding + "\n") << text;
    seen.emplace(rest.substr(head.size(), rest.size() - head.size() - padding.size() - 2));
  }
  std::fclose(file);
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));  // each record once
}

}  // namespace
}  // namespace zelk::logging
