/*
 * Runs a table of stamp pairs through EpochSelector: each row reports at most one accepted NAV-PVT
 * and then asks whether one GGA is admitted.
 */
#include "capture/epoch_selector.h"

#include <gtest/gtest.h>

namespace tervald {
namespace {

// One day in milliseconds, where the receiver's time of day starts again. A NAV-PVT at kMidnight -
// 1500 and a GGA at 600 are 2100 ms apart, so the GGA is admitted; 500 before and 500 after make
// 1000 ms, which counts as covered.
constexpr std::int64_t kMidnight = 86'400'000;

TEST(EpochSelector, GgaOnlyWhereNoNavPvtWithinTwoSeconds) {
  struct Case {
    const char* name;
    std::optional<EpochStamp> nav_pvt;  // the last one accepted
    EpochStamp gga;
    bool admitted;
  };
  const Case cases[] = {
      {"no NAV-PVT yet", std::nullopt, {45'000'000, 0}, true},
      {"same epoch", EpochStamp{45'000'000, 0}, {45'000'000, 0}, false},
      {"1 Hz GGA after the next 10 Hz solution", EpochStamp{45'000'100, 0}, {45'000'000, 0}, false},
      {"1.9 s after", EpochStamp{45'000'000, 0}, {45'001'900, 0}, false},
      {"2 s after: a gap", EpochStamp{45'000'000, 0}, {45'002'000, 0}, true},
      {"across midnight, covered", EpochStamp{kMidnight - 500, 0}, {500, 0}, false},
      {"across midnight, a gap", EpochStamp{kMidnight - 1500, 0}, {600, 0}, true},
      // A replay at any speed: capture times close together, receiver times not.
      {"receiver clock wins over the capture clock", EpochStamp{45'000'000, 1000}, {45'005'000, 1001}, true},
      {"GGA without a time: capture clock", EpochStamp{45'000'000, 1000}, {std::nullopt, 2500}, false},
      {"NAV-PVT without a time: capture clock", EpochStamp{std::nullopt, 1000}, {45'000'000, 3100}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new selector for each row, so that no stamp carries over from the row before.
    EpochSelector selector;
    if (c.nav_pvt) selector.accepted_nav_pvt(*c.nav_pvt);
    EXPECT_EQ(selector.admit_gga(c.gga), c.admitted);
  }
}

}  // namespace
}  // namespace tervald
