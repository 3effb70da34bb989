#include "receiver/receiver_watchdog.h"

#include <gtest/gtest.h>

#include <optional>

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
  for (auto t = 0ms; t <= 12s; t += 200ms) EXPECT_FALSE(dog.reconfigure_due(t0 + t, true));
  dog.bytes_arrived(t0 + 12s);
  // The first chunk after a pause need not hold a NAV-PVT yet.
  EXPECT_FALSE(dog.reconfigure_due(t0 + 12s, true));
  EXPECT_FALSE(dog.reconfigure_due(t0 + 12'100ms, true));
  EXPECT_EQ(cap.messages(log::Level::Warn), std::vector<std::string>{"no data from the receiver for 5 s"});
  EXPECT_EQ(cap.messages(log::Level::Info), std::vector<std::string>{"receiver data again after 12 s"});
}

// A receiver reset to its 1 Hz default sends one short burst a second: the
// quiet between bursts is no pause, and the reconfiguration comes 3 s after
// the last NAV-PVT, whatever the exact period.
TEST(ReceiverWatchdog, OneBurstASecondIsTalking) {
  test::LogCapture cap("warn");
  for (const auto period : {900ms, 1000ms, 1050ms, 1200ms}) {
    SCOPED_TRACE(period.count());
    const Clock::time_point t0{};
    ReceiverWatchdog dog;
    dog.restart(t0);
    // 10 Hz with NAV-PVT for 5 s, then one burst per period.
    auto t = 0ms;
    for (; t < 5s; t += 100ms) {
      dog.bytes_arrived(t0 + t);
      dog.nav_pvt_arrived(t0 + t);
      ASSERT_FALSE(dog.reconfigure_due(t0 + t, true));
    }
    const auto last_nav_pvt = t - 100ms;
    std::optional<std::chrono::milliseconds> due_at;
    for (; t < 20s && !due_at; t += period) {
      dog.bytes_arrived(t0 + t);
      // The capture asks after every chunk and every read time-out between.
      for (auto q = t; q < t + period && !due_at; q += 200ms) {
        if (dog.reconfigure_due(t0 + q, true)) due_at = q;
      }
    }
    ASSERT_TRUE(due_at.has_value());
    EXPECT_GE(*due_at - last_nav_pvt, 3s);
    EXPECT_LE(*due_at - last_nav_pvt, 3s + period);
  }
}

// Bytes that never decode for 3 s mean a wrong line speed; a silent line,
// or one with a valid sentence now and then, does not.
TEST(ReceiverWatchdog, WrongSpeedIsThreeSecondsOfBytesWithNothingValid) {
  struct Case {
    const char* name;
    std::chrono::milliseconds chunk_every;  // 0: no bytes at all
    std::chrono::milliseconds valid_every;  // 0: never
    std::optional<std::chrono::milliseconds> due_at;
  };
  const Case cases[] = {
      {"noise at 10 Hz", 100ms, 0ms, 3000ms},
      {"noise in one burst a second", 1000ms, 0ms, 3000ms},
      {"noise with a valid line every second", 100ms, 1000ms, std::nullopt},
      {"silent line", 0ms, 0ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point t0{};
    ReceiverWatchdog dog;
    dog.restart(t0);
    std::optional<std::chrono::milliseconds> due_at;
    for (auto t = 100ms; t <= 10s && !due_at; t += 100ms) {
      if (c.chunk_every > 0ms && t % c.chunk_every == 0ms) dog.bytes_arrived(t0 + t);
      if (c.valid_every > 0ms && t % c.valid_every == 0ms) dog.valid_data_arrived(t0 + t);
      if (dog.wrong_speed(t0 + t)) due_at = t;
    }
    EXPECT_EQ(due_at, c.due_at);
  }
}

}  // namespace
}  // namespace tervald
