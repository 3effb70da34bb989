/*
 * Feeds NavPvtRate receiver timestamps in milliseconds and checks which rate in Hz it names, and
 * when. note() stays empty until it has enough timestamps (ten are too few here, eleven decide),
 * gives the rate once, then stays empty until restart() begins a new measurement.
 */
#include "receiver/nav_pvt_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tervald {
namespace {

TEST(NavPvtRate, MedianIntervalOfTheReceiversOwnTimeDecidesOnce) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> itow_ms;
    std::optional<double> rate;
  };
  const auto every = [](std::uint32_t from, std::uint32_t step, int n) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(from + step * static_cast<std::uint32_t>(i));
    return out;
  };
  std::vector<std::uint32_t> lost = every(1000, 100, 12);
  // Eleven timestamps remain, with nine intervals of 100 ms and one of 200 ms: the median is still
  // 100 ms, while a mean would give about 9.1 Hz.
  lost.erase(lost.begin() + 5);  // one frame lost on the line
  std::vector<std::uint32_t> repeated = every(1000, 200, 11);
  repeated.insert(repeated.begin() + 3, repeated[3]);
  const Case cases[] = {
      {"10 Hz", every(1000, 100, 11), 10.0},
      {"an M10 at 4 Hz", every(1000, 250, 11), 4.0},
      {"5 Hz with one solution twice", repeated, 5.0},
      {"10 Hz with a frame lost", lost, 10.0},
      {"across the end of the week", every(604'799'500, 100, 11), 10.0},
      {"too few to tell", every(1000, 100, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NavPvtRate rate;
    std::vector<double> told;
    for (const auto ms : c.itow_ms) {
      // In the end-of-week case the sixth timestamp, 604,800,000, becomes 0 here, so the time of
      // week jumps back in the middle of the measurement.
      if (const auto hz = rate.note(ms % 604'800'000)) told.push_back(*hz);
    }
    if (!c.rate) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    EXPECT_EQ(told, std::vector<double>{*c.rate});
    for (std::uint32_t i = 1; i <= 20; ++i) {
      EXPECT_FALSE(rate.note(c.itow_ms.back() + 100 * i)) << "told once";
    }
  }
}

TEST(NavPvtRate, RestartMeasuresAgain) {
  NavPvtRate rate;
  std::optional<double> hz;
  for (std::uint32_t t = 0; t <= 1000; t += 100) hz = rate.note(t).value_or(hz.value_or(0));
  EXPECT_EQ(hz, 10.0);
  rate.restart();
  std::optional<double> again;
  for (std::uint32_t t = 5000; t <= 7000; t += 200) {
    if (const auto r = rate.note(t)) again = r;
  }
  EXPECT_EQ(again, 5.0);
}

}  // namespace
}  // namespace tervald
