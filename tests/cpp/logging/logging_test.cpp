#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logging/configure.h"
#include "logging/log.h"
#include "logging/timestamp.h"

namespace zelk::logging {
namespace {

TEST(Timestamp, FractionHasTheFewestExactDigits) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    long nanos;
    const char* text;
  };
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
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LevelValue, ParseTable) {
  struct Case {
    const char* text;
    int value;  // -1: refused
  };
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
  EXPECT_FALSE(setup_logging(3));  // the first logger stays
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));

  bool evaluated = false;
  auto side_effect = [&] {
    evaluated = true;
    return "x";
  };
  ZELK_LOG(Level::Debug, kTargetOutput, side_effect());
  EXPECT_FALSE(evaluated);  // disabled levels do not format their message

  ZELK_LOG(Level::Warn, kTargetOutput, "dropped ", 3, " documents");
  ZELK_LOG(Level::Error, "t", "e");
  set_output_fd(STDOUT_FILENO);
  set_clock(nullptr);
  close(fds[1]);

  char buffer[512];
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "[2018-03-09 14:03:07.500][zelkagent_core::output][WARN] dropped 3 documents\n"
            "[2018-03-09 14:03:07.500][t][ERROR] e\n");
}

}  // namespace
}  // namespace zelk::logging
