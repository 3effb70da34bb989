/*
 * Checks which fixes impossible_fix turns down, with what text and fault, and that the faults have
 * distinct labels. UBX cases start as wire fields and pass through the payload builder,
 * parse_nav_pvt and fix_from_nav_pvt before the check, so unit scaling is covered too. NMEA cases
 * fill a GpsFix directly, without any sentence being parsed.
 */
#include "gps/fix_check.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "gps/nav_pvt.h"
#include "gps/nmea.h"
#include "nav_pvt_payload.h"

namespace tervald::gps {
namespace {

// The parse result is dereferenced unchecked, which relies on the payload having its default 92
// bytes, the length the decoder needs.
GpsFix ubx_fix(const test::PvtWire& w) {
  const auto payload = test::nav_pvt_payload(w);
  return fix_from_nav_pvt(*parse_nav_pvt(payload), 0.0, "x");
}

TEST(FixCheck, ImpossibleValuesAreNamedPossibleOnesPass) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    GpsFix fix;
    std::optional<std::string> reason;
    std::optional<FixFault> fault = std::nullopt;
  };
  // Each change edits raw wire units, 1e-7 degree or millimetres, on top of an ordinary fix, so a
  // latitude of 950000000 is 95 degrees.
  auto ubx = [](auto change) {
    test::PvtWire w;
    change(w);
    return ubx_fix(w);
  };
  // Takes doubles, so it can carry values that the 32-bit wire integers cannot, such as NaN or
  // 1e298.
  auto nmea = [](double lat, double lon, double alt, std::uint32_t quality) {
    GpsFix f;
    f.protocol = "nmea";
    f.lat = lat;
    f.lon = lon;
    f.alt = alt;
    f.fixqual = quality;
    return f;
  };
  // The prefix has 7 characters, so 256 gives 249 zeros after it. An argument below 7 would wrap
  // the unsigned count.
  auto with_raw = [&](std::size_t chars) {
    GpsFix f = nmea(47.0, 8.0, 400.0, 1);
    f.raw_nmea = "$GPGGA," + std::string(chars - 7, '0');
    return f;
  };
  // The limits are inclusive: 100000000 mm passes as 100000 m, while one millimetre more is
  // refused. The smallest 32-bit value is written as a subtraction because 2147483648 does not fit
  // an int literal.
  const Case cases[] = {
      {"ordinary UBX fix", ubx([](auto&) {}), std::nullopt},
      {"latitude 214.7483647", ubx([](auto& w) { w.lat = 2147483647; }),
       "latitude 214.7483647 is beyond 90 degrees", FixFault::Latitude},
      {"latitude -214.7483648", ubx([](auto& w) { w.lat = -2147483647 - 1; }),
       "latitude -214.7483648 is beyond 90 degrees", FixFault::Latitude},
      {"latitude 95", ubx([](auto& w) { w.lat = 950000000; }), "latitude 95 is beyond 90 degrees",
       FixFault::Latitude},
      {"latitude exactly 90", ubx([](auto& w) { w.lat = 900000000; }), std::nullopt},
      {"longitude 200", ubx([](auto& w) { w.lon = 2000000000; }),
       "longitude 200 is beyond 180 degrees", FixFault::Longitude},
      {"longitude exactly -180", ubx([](auto& w) { w.lon = -1800000000; }), std::nullopt},
      {"hMSL +2147 km", ubx([](auto& w) { w.hMSL = 2147483647; }),
       "altitude 2147483.647 m is outside -1000 ... 100000 m", FixFault::Altitude},
      {"hMSL -2147 km", ubx([](auto& w) { w.hMSL = -2147483647 - 1; }),
       "altitude -2147483.648 m is outside -1000 ... 100000 m", FixFault::Altitude},
      {"altitude at both limits", ubx([](auto& w) { w.hMSL = -1000000; }), std::nullopt},
      {"altitude 100 km", ubx([](auto& w) { w.hMSL = 100000000; }), std::nullopt},
      {"altitude just above 100 km", ubx([](auto& w) { w.hMSL = 100000001; }),
       "altitude 100000.001 m is outside -1000 ... 100000 m", FixFault::Altitude},
      {"fixType 6", ubx([](auto& w) { w.fixType = 6; }), "NAV-PVT fixType 6 is not a fix type",
       FixFault::FixType},
      {"fixType 255", ubx([](auto& w) { w.fixType = 255; }),
       "NAV-PVT fixType 255 is not a fix type", FixFault::FixType},
      {"fixType 5 (time only) somewhere", ubx([](auto& w) { w.fixType = 5; }), std::nullopt},
      {"time-only frame at 0, 0", ubx([](auto& w) {
         // The row above shows that fixType 5 alone passes, so the position is the cause here. One
         // zero coordinate is not enough, as the next row shows.
         w.fixType = 5;
         w.flags = 0;
         w.lat = 0;
         w.lon = 0;
         w.hMSL = 0;
       }),
       "position is exactly 0.0, 0.0", FixFault::ZeroPosition},
      {"on the equator only", ubx([](auto& w) { w.lat = 0; }), std::nullopt},
      {"GGA quality 8 is not a NAV-PVT type", nmea(47.0, 8.0, 400.0, 8), std::nullopt},
      {"GGA latitude 1e298", nmea(1e298, 8.0, 400.0, 1), "latitude 1e+298 is beyond 90 degrees",
       FixFault::Latitude},
      {"GGA longitude 360", nmea(47.0, 360.0, 400.0, 1), "longitude 360 is beyond 180 degrees",
       FixFault::Longitude},
      {"NaN latitude", nmea(nan, 8.0, 400.0, 1), "latitude nan is beyond 90 degrees",
       FixFault::Latitude},
      {"NaN altitude", nmea(47.0, 8.0, nan, 1), "altitude nan m is outside -1000 ... 100000 m",
       FixFault::Altitude},
      {"sentence of 255 characters", with_raw(255), std::nullopt},
      {"sentence of 256 characters", with_raw(256),
       "NMEA sentence of 256 characters is longer than the 255 stored", FixFault::LongSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FixRejection> rejection = impossible_fix(c.fix);
    // Both sides are optionals, so a row without a reason also fails if a rejection turns up.
    EXPECT_EQ(rejection ? std::optional(rejection->text) : std::nullopt, c.reason);
    EXPECT_EQ(rejection ? std::optional(rejection->fault) : std::nullopt, c.fault);
  }
}

// The labels of the rejection metric: one per fault, none shared, each a
// Prometheus label value that needs no escaping.
TEST(FixCheck, EachFaultHasItsOwnShortLabel) {
  std::set<std::string_view> labels;
  // The cast relies on the faults being numbered from 0 without gaps, with kFixFaults as their
  // count.
  for (std::size_t i = 0; i < kFixFaults; ++i) {
    const std::string_view label = fix_fault_label(static_cast<FixFault>(i));
    SCOPED_TRACE(label);
    EXPECT_NE(label, "other");
    EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    EXPECT_TRUE(labels.insert(label).second);
  }
}

}  // namespace
}  // namespace tervald::gps
