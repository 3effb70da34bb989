// The status line and the watchdog's environment, without a service manager.
#include "app/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace tervald {
namespace {

// Each situation is a copy of the healthy state with a few fields changed, so a difference in the
// expected text comes from those fields alone. A new field set in healthy reaches the other three
// as well.
TEST(StatusLine, SaysWhatMattersInEachSituation) {
  ServiceState healthy;
  healthy.mode = "UBX";
  // Shown as a whole number: 9.96 becomes "10 Hz".
  healthy.nav_pvt_hz = 9.96;
  healthy.fix = fix_kind_text(true, 3);
  healthy.sats = 14;
  healthy.stored = 12345;
  healthy.database = "127.0.0.1";
  healthy.database_up = true;

  // The copy still holds a 3D fix and 14 satellites, yet the expected line names neither: a silent
  // receiver's last fix must not look current.
  ServiceState outage = healthy;
  outage.mode = "NMEA fallback";
  outage.nav_pvt_hz.reset();
  outage.receiver_silent_s = 12;
  outage.stored = 0;
  outage.backlog_fixes = 1234;
  // Sizes change unit with their magnitude: 410,000 bytes read "0.4 MB", while the 705 bytes
  // further down read "1 kB".
  outage.backlog_bytes = 410'000;
  outage.outage_since_unix_s = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  outage.database_up = false;

  // With the fix text empty, "no fix yet" takes its place and the 14 satellites still in the state
  // are left out.
  ServiceState starting = healthy;
  starting.nav_pvt_hz.reset();
  starting.fix.clear();
  starting.stored = 0;
  starting.outage_since_unix_s = 1'700'000'000;  // back up: no "since"

  ServiceState small_backlog = healthy;  // the server is up: no "since"
  small_backlog.backlog_fixes = 3;
  small_backlog.backlog_bytes = 705;

  struct Case {
    const char* name;
    ServiceState state;
    std::string expected;
  };
  const Case cases[] = {
      {"healthy", healthy,
       "UBX 10 Hz, 3D fix, 14 sats; 12,345 stored; backlog 0; database 127.0.0.1 ok"},
      {"outage and silence", outage,
       "NMEA fallback; receiver silent 12 s; 0 stored; backlog 1,234 fixes (0.4 MB) since 22:13:20 UTC; "
       "database 127.0.0.1 unreachable"},
      {"no fix yet", starting, "UBX, no fix yet; 0 stored; backlog 0; database 127.0.0.1 ok"},
      {"a small backlog", small_backlog,
       "UBX 10 Hz, 3D fix, 14 sats; 12,345 stored; backlog 3 fixes (1 kB); database 127.0.0.1 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(c.state), c.expected);
  }
}

TEST(StatusLine, GroupsThousands) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(with_thousands(n), text);
}

TEST(WatchdogInterval, OnlyAPositiveNumberMeantForThisProcess) {
  // The table keeps a bare pointer into this string, so it has to outlive the cases.
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  };
  // No pid means the interval is meant for whoever reads it; a pid must match the reader's own.
  // "30s" is refused whole instead of being read as 30.
  const Case cases[] = {
      {"unset", nullptr, nullptr, std::nullopt},
      {"30 s", "30000000", nullptr, std::chrono::microseconds(30'000'000)},
      {"for this process", "2000000", self.c_str(), std::chrono::microseconds(2'000'000)},
      {"for another process", "2000000", "1", std::nullopt},
      {"zero", "0", nullptr, std::nullopt},
      {"negative", "-5", nullptr, std::nullopt},
      {"not a number", "30s", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared for each case, because the environment belongs to the
    // process and a value from the case before would decide this one.
    if (c.usec)
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    if (c.pid)
      ::setenv("WATCHDOG_PID", c.pid, 1);
    else
      ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(watchdog_interval_from_environment(), c.expected);
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// Three ways to fail: no address, one longer than the 108 bytes a Unix socket path has on Linux,
// and a path where no socket exists. Each must come back as a false result.
TEST(NotifySocket, RefusesAddressesItCannotUse) {
  for (const std::string& address :
       {std::string(), std::string(200, 'x'), std::string("/nonexistent/notify")}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(NotifySocket::connect(address));
  }
}

}  // namespace
}  // namespace tervald
