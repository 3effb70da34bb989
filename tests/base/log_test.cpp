#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace {
struct Counted {
  mutable int formats = 0;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++c.formats;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace tervald::log {
namespace {

using L = Level;

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* text;
    LevelFilter expected;  // Core, Db, Dem, Ntp, Ubx
  };
  const Case cases[] = {
      {"info", {L::Info, L::Info, L::Info, L::Info, L::Info}},
      {"warn", {L::Warn, L::Warn, L::Warn, L::Warn, L::Warn}},
      {"", {L::Off, L::Off, L::Off, L::Off, L::Off}},
      {"off", {L::Off, L::Off, L::Off, L::Off, L::Off}},
      {"0", {L::Off, L::Off, L::Off, L::Off, L::Off}},
      {"5", {L::Trace, L::Trace, L::Trace, L::Trace, L::Trace}},
      {"3", {L::Info, L::Info, L::Info, L::Info, L::Info}},
      {"info,tervald_ng::gps::ubx=trace", {L::Info, L::Info, L::Info, L::Info, L::Trace}},
      // The longest matching target wins, whatever the order.
      {"tervald_ng::db=error,tervald_ng=debug", {L::Debug, L::Error, L::Debug, L::Debug, L::Debug}},
      {"tervald_ng::gps=trace", {L::Off, L::Off, L::Off, L::Off, L::Trace}},
      // A prefix that is not a whole module path does not cover the target.
      {"tervald=trace", {L::Off, L::Off, L::Off, L::Off, L::Off}},
      {"warn,,tervald_ng::ntp=debug,", {L::Warn, L::Warn, L::Warn, L::Debug, L::Warn}},
      // Any unparsable directive: the whole text becomes "info".
      {"tervald_ng=loud", {L::Info, L::Info, L::Info, L::Info, L::Info}},
      {"verbose", {L::Info, L::Info, L::Info, L::Info, L::Info}},
      {"debug,6", {L::Info, L::Info, L::Info, L::Info, L::Info}},
      {"tervald_ng", {L::Info, L::Info, L::Info, L::Info, L::Info}},
      {"=debug", {L::Info, L::Info, L::Info, L::Info, L::Info}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_filter(c.text), c.expected);
  }
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  const char* ts = "Apr-03-2026 14:05:09.123";
  EXPECT_EQ(format_line(ts, L::Info, "tervald-ng starting", false),
            "Apr-03-2026 14:05:09.123  INFO tervald-ng starting\n");
  EXPECT_EQ(format_line(ts, L::Error, "x", false), "Apr-03-2026 14:05:09.123 ERROR x\n");
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {L::Error, "\x1b[2mTS\x1b[0m \x1b[31mERROR\x1b[0m m\n"},
      {L::Warn, "\x1b[2mTS\x1b[0m \x1b[33m WARN\x1b[0m m\n"},
      {L::Info, "\x1b[2mTS\x1b[0m \x1b[32m INFO\x1b[0m m\n"},
      {L::Debug, "\x1b[2mTS\x1b[0m \x1b[34mDEBUG\x1b[0m m\n"},
      {L::Trace, "\x1b[2mTS\x1b[0m \x1b[35mTRACE\x1b[0m m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(format_line("TS", c.level, "m", true), c.expected);
  }
}

TEST(LogLine, TimestampHonoursTz) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string ts = local_timestamp();
  // "Mmm-dd-yyyy hh:mm:ss.mmm"
  ASSERT_EQ(ts.size(), 24u) << ts;
  EXPECT_EQ(ts[3], '-');
  EXPECT_EQ(ts[11], ' ');
  EXPECT_EQ(ts[20], '.');
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  EXPECT_EQ(std::stoi(ts.substr(12, 2)), tm.tm_hour);
}

TEST(LogEmit, SuppressedEventsAreNotFormatted) {
  test::LogCapture capture("info,tervald_ng::db=trace");
  Counted counted;
  debug(Target::Core, "never {}", counted);
  trace(Target::Ubx, "never {}", counted);
  EXPECT_EQ(counted.formats, 0);
  info(Target::Core, "shown {}", counted);
  trace(Target::Db, "db {}", counted);
  EXPECT_EQ(counted.formats, 2);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "shown x");
  EXPECT_EQ(capture.events()[1].target, Target::Db);
}

}  // namespace
}  // namespace tervald::log

namespace tervald::log {
namespace {

TEST(LogInstallDeathTest, SecondInstallationIsFatal) {
  EXPECT_EXIT(
      {
        init_logging("off");
        init_logging("off");
      },
      ::testing::ExitedWithCode(101), "Unable to install global subscriber");
}

}  // namespace
}  // namespace tervald::log
