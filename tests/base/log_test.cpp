/*
 * Checks logging from the filter text to the finished line. A filter is resolved to one level per
 * target, and an event below its target's level is dropped before its arguments are formatted.
 * What passes is laid out with a timestamp, plain or coloured, or with a priority prefix for the
 * journal, which is recognised by the device and inode of the output descriptor. Installing the
 * logger twice ends the process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/unique_fd.h"
#include "support/log_capture.h"

namespace {
// An argument that counts how often it is formatted, which shows whether a suppressed event still
// costs anything. The counter is mutable because fmt passes the argument as const.
struct Counted {
  mutable int formats = 0;
};
}  // namespace

// Deriving from the string_view formatter supplies parse(), so a plain "{}" works. The
// specialisation has to be declared before the first log call that uses Counted.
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

// Targets that no directive covers are Off, so naming one module alone silences the rest. In
// "tervald_ng::db=error,tervald_ng=debug" Db matches both and takes the longer one, Error, while
// the other four get Debug. Numbers run from 0 for Off to 5 for Trace, which makes the 6 in
// "debug,6" unparsable and turns the whole text into "info".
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
  // Names are padded to five on the left, inside the colour, so messages line up. The timestamp is
  // dim and each level has its own colour; both are reset before the message, which stays
  // uncoloured.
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

TEST(LogLine, JournalLayout) {
  struct Case {
    const char* name;
    Level level;
    // A std::string, not a char pointer, so that a message can hold a NUL: that case passes the
    // length 6, as the text would otherwise stop after "a".
    std::string message;
    std::string expected;
  };
  // The numbers are syslog priorities: 3 error, 4 warning, 6 informational, 7 debug. Syslog has
  // nothing below debug, so Trace shares the 7. A trailing newline yields one more, empty entry
  // with its own prefix.
  const Case cases[] = {
      {"error", L::Error, "database unavailable", "<3>database unavailable\n"},
      {"warn", L::Warn, "backlog full", "<4>backlog full\n"},
      {"info", L::Info, "tervald-ng starting", "<6>tervald-ng starting\n"},
      {"debug", L::Debug, "d", "<7>d\n"},
      {"trace", L::Trace, "t", "<7>t\n"},
      // Text from outside (a server's error, a file name) cannot set the
      // priority of a line of its own: every line carries the message's.
      {"two lines", L::Error, "refused\n<6>fine", "<3>refused\n<3><6>fine\n"},
      {"trailing newline", L::Warn, "w\n", "<4>w\n<4>\n"},
      {"NUL ends an entry too", L::Info, std::string("a\0<3>b", 6), "<6>a\n<6><3>b\n"},
      {"empty", L::Info, "", "<6>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journal_line(c.level, c.message), c.expected);
  }
}

// The value has the form "device:inode" and must name the very file behind the descriptor. A pipe
// stands in for the journal's stream, since fstat gives it both numbers as well.
TEST(LogLine, JournalStreamNamesTheDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);
  struct stat st {};
  ASSERT_EQ(::fstat(write_end.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool expected;
  };
  // Only the exact text may match: spaces, signs, missing halves and trailing characters all
  // refuse it. The long run of nines does not fit an inode number and must fail, not wrap round or
  // be cut to the largest value.
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {":", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ": " + ino, false},
      {" " + dev + ":" + ino, false},
      {"-" + dev + ":" + ino, false},
      {dev + ":" + ino + ":0", false},
      {dev + ":99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_journal_stream(c.value, write_end.get()), c.expected);
  }
  // The text that matched above, now with a descriptor fstat cannot read.
  EXPECT_FALSE(is_journal_stream(dev + ":" + ino, -1));
}

TEST(LogLine, TimestampHonoursTz) {
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ; localtime_r need not look at the variable again by
  // itself.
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
  // The hour starts at index 12, after the 11 characters of the date and a space. With TZ at UTC
  // the local hour equals the one from gmtime_r.
  EXPECT_EQ(std::stoi(ts.substr(12, 2)), tm.tm_hour);
}

TEST(LogEmit, SuppressedEventsAreNotFormatted) {
  // Core and Ubx stop at Info, and only Db goes down to Trace: the first two calls are suppressed
  // and the last two pass.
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

// EXPECT_EXIT runs the block in a child process, so neither the installation nor the exit touches
// the other tests. GoogleTest runs suites named *DeathTest before the others.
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
