#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "capture/fix_text.h"

namespace tervald {
namespace {

TEST(FixText, CoordinateTable) {
  struct Case {
    double lat, lon;
    const char* lat_text;
    const char* lon_text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {47.3769, -0.1276, "N 47° 22.62", "W 0° 7.65"},
      {0.0, 0.0, "N 0° 0.00", "E 0° 0.00"},
      {-33.752, 151.2, "S 33° 45.12", "E 151° 12.00"},
      // 59.6 arc-seconds round up into the next degree.
      {10.0 + 59.0 / 60.0 + 59.6 / 3600.0, 0.0, "N 11° 0.00", "E 0° 0.00"},
      // Hundredths come from whole seconds only: 30 s is 0.50 of a minute.
      {1.0 + 30.4 / 3600.0, 0.0, "N 1° 0.50", "E 0° 0.00"},
      {nan, nan, "S 0° 0.00", "W 0° 0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lat_text);
    const auto [lat, lon] = format_coordinate_pair(c.lat, c.lon);
    EXPECT_EQ(lat, c.lat_text);
    EXPECT_EQ(lon, c.lon_text);
  }
  // Out-of-range values saturate instead of overflowing.
  const auto [huge, _] = format_coordinate_pair(1e300, 0.0);
  EXPECT_EQ(huge.substr(0, 2), "N ");
}

TEST(FixText, StatusText) {
  EXPECT_EQ(status_text("SIM", "/tmp/x.log", "D-EABC", 42),
            "[GPS] mode:SIM, device:/tmp/x.log, receiver:D-EABC, fixes:42");
}

}  // namespace
}  // namespace tervald
