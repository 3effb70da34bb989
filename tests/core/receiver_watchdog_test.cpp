/*
 * Drives the receiver watchdog on an invented clock, so a minute of receiver traffic passes
 * without waiting. A test calls restart first, then reports bytes and NAV-PVT arrivals and asks
 * reconfigure_due about the same moments. Both the answers and the log messages they cause are
 * checked, the latter through a LogCapture made before the watchdog runs.
 */
#include "receiver_watchdog.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiverWatchdog::Clock;

// A receiver that talks every 100 ms from t = 0 on, with NAV-PVT until
// `nav_pvt_until`; the watchdog is asked after every chunk up to `end`.
std::vector<std::chrono::milliseconds> reconfigurations(std::chrono::milliseconds nav_pvt_until,
                                                        std::chrono::milliseconds end,
                                                        bool expect_nav_pvt) {
  const Clock::time_point t0{};
  ReceiverWatchdog dog;
  dog.restart(t0);
  std::vector<std::chrono::milliseconds> at;
  for (auto t = 0ms; t <= end; t += 100ms) {
    dog.bytes_arrived(t0 + t);
    if (t < nav_pvt_until) dog.nav_pvt_arrived(t0 + t);
    if (dog.reconfigure_due(t0 + t, expect_nav_pvt)) at.push_back(t);
  }
  return at;
}

TEST(ReceiverWatchdog, NoNavPvtForThreeSecondsReconfiguresAtMostEveryTenSeconds) {
  test::LogCapture cap("warn");
  EXPECT_TRUE(reconfigurations(60s, 60s, true).empty());
  // The last NAV-PVT comes at 9.9 s, since t has to be below 10 s, and 3 s later is 12.9 s. It
  // stays away, so the next two follow at 10 s steps; 42.9 s would lie past the end.
  const std::vector<std::chrono::milliseconds> expected = {12'900ms, 22'900ms, 32'900ms};
  EXPECT_EQ(reconfigurations(10s, 40s, true), expected);
  EXPECT_TRUE(reconfigurations(10s, 40s, false).empty()) << "NMEA mode expects no NAV-PVT";
  const auto warns = cap.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0], "no NAV-PVT from the receiver for 3 s: detecting and configuring it again");
}

TEST(ReceiverWatchdog, SilenceIsOneWarnAndItsEndOneInfo) {
  test::LogCapture cap("info");
  const Clock::time_point t0{};
  ReceiverWatchdog dog;
  dog.restart(t0);
  dog.bytes_arrived(t0);
  dog.nav_pvt_arrived(t0);
  // Bytes are missing too, so this is silence and not a lost NAV-PVT: no reconfiguration is due
  // although 12 s is well over 3 s. Asking 61 times must still log one warning.
  for (auto t = 0ms; t <= 12s; t += 200ms) EXPECT_FALSE(dog.reconfigure_due(t0 + t, true));
  dog.bytes_arrived(t0 + 12s);
  // The first chunk after a pause need not hold a NAV-PVT yet.
  EXPECT_FALSE(dog.reconfigure_due(t0 + 12s, true));
  EXPECT_FALSE(dog.reconfigure_due(t0 + 12'100ms, true));
  EXPECT_EQ(cap.messages(log::Level::Warn), std::vector<std::string>{"no data from the receiver for 5 s"});
  EXPECT_EQ(cap.messages(log::Level::Info), std::vector<std::string>{"receiver data again after 12 s"});
}

}  // namespace
}  // namespace tervald
