/*
 * Feeds hand-built NAV-PVT payloads to parse_nav_pvt and checks the decoded NavPvt, the GpsFix
 * made from it and the time functions that read it. Test values are set in wire units in a
 * PvtWire, turned into bytes by nav_pvt_payload and decoded again, so offsets, signs and scaling
 * are tested together. Decoding keeps out-of-range numbers and impossible dates; absent values
 * appear only in the later conversion to a fix or a time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "gps/nav_pvt.h"
#include "gps/nav_pvt_payload.h"

namespace tervald::gps {
namespace {

using test::nav_pvt_payload;
using test::PvtWire;

// Falls back to an empty NavPvt after recording the failure, because a fatal gtest assertion
// cannot be used in a function that returns a value.
NavPvt decode(const PvtWire& w) {
  auto r = parse_nav_pvt(nav_pvt_payload(w));
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? *r : NavPvt{};
}

TEST(NavPvt, FieldExampleBecomesUbxFix) {
  const NavPvt p = decode(PvtWire{});
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 12);
  EXPECT_EQ(p.valid, 0x03);
  EXPECT_EQ(p.fixType, 3);

  // The height above ground and the receiver name come from the caller and not from the frame.
  // Scales differ by field: longitude 134250000 becomes 13.425 degrees, heading 9000000 becomes 90
  // degrees and pDOP 125 becomes 1.25. Altitude and speed go from millimetres to metres, but the
  // accuracies stay in millimetres.
  const GpsFix f = fix_from_nav_pvt(p, 17.5, "D-EABC");
  EXPECT_NEAR(f.lon, 13.425, 1e-9);
  EXPECT_NEAR(f.lat, 52.5125, 1e-9);
  EXPECT_DOUBLE_EQ(f.alt, 48.2);
  EXPECT_EQ(f.hacc, 1500.0);
  EXPECT_EQ(f.vacc, 2500.0);
  EXPECT_EQ(f.speed, 10.0);
  ASSERT_TRUE(f.heading.has_value());
  EXPECT_NEAR(*f.heading, 90.0, 1e-9);
  ASSERT_TRUE(f.pdop.has_value());
  EXPECT_NEAR(*f.pdop, 1.25, 1e-12);
  EXPECT_EQ(f.sats, 12u);
  EXPECT_EQ(f.fixqual, 3u);
  EXPECT_TRUE(f.crc);
  EXPECT_EQ(f.protocol, "ubx");
  EXPECT_FALSE(f.raw_nmea.has_value());
  EXPECT_EQ(f.agl, 17.5);
  EXPECT_EQ(f.rxname, "D-EABC");
}

// Zero speed and a clear gnssFixOK are still reported, not turned into
// absent values or a rejected fix.
TEST(NavPvt, ZeroSpeedAndClearFixOkStayInTheFix) {
  PvtWire w;
  w.gSpeed = 0;
  w.flags = 0xFE;  // every flag but gnssFixOK
  w.fixType = 5;   // time only is stored like any other
  const GpsFix f = fix_from_nav_pvt(decode(w), 0.0, "x");
  ASSERT_TRUE(f.speed.has_value());
  EXPECT_EQ(*f.speed, 0.0);
  // For a UBX fix, crc carries bit 0 of the flags: 0xFE gives false here, and the default 0x01
  // gives true above.
  EXPECT_FALSE(f.crc);
  EXPECT_EQ(f.fixqual, 5u);
}

TEST(NavPvt, SignedAndUnsignedExtremes) {
  PvtWire w;
  w.lat = -339000000;
  w.lon = std::numeric_limits<std::int32_t>::min();
  w.hMSL = -1000;
  w.gSpeed = -2000;
  w.headMot = -18000000;
  w.hAcc = 4294967295u;
  w.vAcc = 4294967295u;
  w.pDOP = 65535;
  w.numSV = 255;
  w.year = 65535;
  w.nano = std::numeric_limits<std::int32_t>::min();
  // The decoder passes these extremes on as numbers. Longitude, for instance, is -2147483648 times
  // 1e-7, or -214.7483648 degrees, and refusing such a position is left to impossible_fix.
  const NavPvt p = decode(w);
  EXPECT_NEAR(p.lat, -33.9, 1e-9);
  EXPECT_NEAR(p.lon, -214.7483648, 1e-9);
  EXPECT_DOUBLE_EQ(p.hMSL, -1.0);
  EXPECT_DOUBLE_EQ(p.gSpeed, -2.0);
  EXPECT_NEAR(p.headMot, -180.0, 1e-9);
  EXPECT_EQ(p.hAcc, 4294967295.0);
  EXPECT_EQ(p.vAcc, 4294967295.0);
  EXPECT_NEAR(p.pDOP, 655.35, 1e-9);
  EXPECT_EQ(p.numSV, 255);
  EXPECT_EQ(p.year, 65535);
  EXPECT_EQ(p.nano, std::numeric_limits<std::int32_t>::min());
  const GpsFix f = fix_from_nav_pvt(p, 0.0, "x");
  EXPECT_EQ(f.sats, 255u);
  // No estimate and a negative speed are no values: stored as NULL.
  EXPECT_FALSE(f.hacc);
  EXPECT_FALSE(f.vacc);
  EXPECT_FALSE(f.speed);
  // Unlike a negative speed, a negative heading is kept as it is.
  EXPECT_EQ(f.heading, p.headMot);
  // One millimetre short of "unknown" is a (poor) estimate.
  w.hAcc = 4294967294u;
  w.gSpeed = 0;
  const GpsFix g = fix_from_nav_pvt(decode(w), 0.0, "x");
  EXPECT_EQ(g.hacc, 4294967294.0);
  // vAcc still holds the maximum from above, so this shows that each accuracy is judged by itself.
  EXPECT_FALSE(g.vacc);
  EXPECT_EQ(g.speed, 0.0);
}

TEST(NavPvt, PayloadLength) {
  // The builder writes all its fields before cutting the payload to size, and the last one ends at
  // byte 77. At 91 bytes no field is missing, so it is the length alone that is refused.
  const auto short_payload = nav_pvt_payload(PvtWire{}, 91);
  auto r = parse_nav_pvt(short_payload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "NAV-PVT payload too short: 91 bytes");

  auto empty = parse_nav_pvt({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "NAV-PVT payload too short: 0 bytes");

  // Later protocol versions append fields; only the first 92 bytes count.
  auto longer = nav_pvt_payload(PvtWire{}, 100);
  for (std::size_t i = 92; i < longer.size(); ++i) longer[i] = 0xFF;
  auto l = parse_nav_pvt(longer);
  ASSERT_TRUE(l.has_value());
  EXPECT_NEAR(l->lat, 52.5125, 1e-9);
  EXPECT_NEAR(l->pDOP, 1.25, 1e-12);
}

TEST(NavPvt, UtcTimeTable) {
  struct Case {
    const char* name;
    std::uint16_t year;
    std::uint8_t month, day, hour, min, sec;
    std::int32_t nano;
    // Without a value the date or time must be refused, and micros is then not compared.
    std::optional<std::int64_t> seconds;
    std::int32_t micros;
  };
  // Noon on the leap day is 1709164800 + 43200 = 1709208000. Nanoseconds are divided by 1000, so
  // 1999 gives 1, and the result is kept within 0 to 999999 without carrying into the seconds.
  // Second 60 is refused here, whereas nav_pvt_fix_time_us gives it a held instant.
  const Case cases[] = {
      {"leap day, nano just under a second", 2024, 2, 29, 12, 0, 0, 999999999, 1709208000, 999999},
      {"negative nano clamps, no borrow", 2024, 2, 29, 12, 0, 0, -5000, 1709208000, 0},
      {"nano truncates toward zero", 2024, 2, 29, 12, 0, 0, 1999, 1709208000, 1},
      {"nano beyond a second clamps", 2024, 2, 29, 12, 0, 0, 2000000000, 1709208000, 999999},
      {"first accepted instant", 2000, 1, 1, 0, 0, 0, 0, 946684800, 0},
      {"divisible by 400 is a leap year", 2000, 2, 29, 0, 0, 0, 0, 951782400, 0},
      {"last second of a century", 2099, 12, 31, 23, 59, 59, 0, 4102444799, 0},
      {"largest year on the wire", 65535, 12, 31, 23, 59, 59, 0, 2005949145599, 0},
      {"29 February outside a leap year", 2023, 2, 29, 12, 0, 0, 0, std::nullopt, 0},
      {"century not divisible by 400", 2100, 2, 29, 12, 0, 0, 0, std::nullopt, 0},
      {"31 April", 2024, 4, 31, 12, 0, 0, 0, std::nullopt, 0},
      {"year 1999", 1999, 12, 31, 23, 59, 59, 0, std::nullopt, 0},
      {"leap second", 2016, 12, 31, 23, 59, 60, 0, std::nullopt, 0},
      {"month 0", 2024, 0, 1, 0, 0, 0, 0, std::nullopt, 0},
      {"month 13", 2024, 13, 1, 0, 0, 0, 0, std::nullopt, 0},
      {"day 0", 2024, 1, 0, 0, 0, 0, 0, std::nullopt, 0},
      {"day 32", 2024, 1, 32, 0, 0, 0, 0, std::nullopt, 0},
      {"hour 24", 2024, 1, 1, 24, 0, 0, 0, std::nullopt, 0},
      {"minute 60", 2024, 1, 1, 0, 60, 0, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NavPvt p =
        decode(test::pvt_at(c.year, c.month, c.day, c.hour, c.min, c.sec, c.nano));
    const auto t = nav_pvt_utc_time(p);
    // Has to be fatal: the block below dereferences c.seconds once t has a value.
    ASSERT_EQ(t.has_value(), c.seconds.has_value());
    if (t) {
      EXPECT_EQ(t->seconds, *c.seconds);
      EXPECT_EQ(t->micros, c.micros);
    }
    // A fix does not depend on its time being usable.
    EXPECT_EQ(fix_from_nav_pvt(p, 0.0, "x").fixqual, 3u);
  }
}

TEST(NavPvt, TimeCountsWithDateAndTimeValidAndSteersAClockOnlyFullyResolved) {
  struct Case {
    std::uint8_t valid;
    bool dated, resolved;
  };
  // Bit 0 marks the date valid, bit 1 the time, and bit 2 the time as fully resolved. Dating needs
  // the first two and resolving all three, so 0x05 fails both for lack of bit 1. Higher bits make
  // no difference, as 0x0F and 0xFC show.
  for (const Case c : {Case{0x00, false, false}, Case{0x01, false, false}, Case{0x02, false, false},
                       Case{0x03, true, false}, Case{0x05, false, false}, Case{0x06, false, false},
                       Case{0x07, true, true}, Case{0x0F, true, true}, Case{0xFC, false, false}}) {
    // Cast to int because a std::uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.valid));
    PvtWire w;
    w.valid = c.valid;
    EXPECT_EQ(nav_pvt_time_is_valid(decode(w)), c.dated);
    EXPECT_EQ(nav_pvt_time_is_resolved(decode(w)), c.resolved);
  }
}

// Every consumer of a solution's time reads what the decoder made of it once.
TEST(NavPvt, TimeDecodedOnce) {
  constexpr std::int64_t kUs = 1'000'000;
  constexpr std::int64_t kLeapDayUs = 1709164800 * kUs;        // 2024-02-29
  constexpr std::int64_t kAfterLeapSecondUs = 1483228800 * kUs;  // 2017-01-01
  struct Case {
    const char* name;
    std::uint16_t year;
    std::uint8_t month, day, hour, min, sec, valid;
    std::int32_t nano;
    std::optional<std::int64_t> time_of_day_us, utc_us;
  };
  // The time of day needs only a valid time, while the instant also needs a valid and real date.
  // In the leap second the time of day runs past 24 hours, 86400 s + 0.5 s = 86'400'500'000, but
  // the instant stops at the last microsecond before midnight.
  const Case cases[] = {
      {"date and time valid", 2024, 2, 29, 0, 0, 1, 0x03, 250'000'000, 1'250'000, kLeapDayUs + 1'250'000},
      {"date only: nothing", 2024, 2, 29, 0, 0, 1, 0x01, 0, std::nullopt, std::nullopt},
      {"time only: a time of day", 2024, 2, 29, 23, 59, 59, 0x02, 950'000'000, 86'399'950'000,
       std::nullopt},
      {"no real date: a time of day", 2023, 2, 29, 0, 0, 1, 0x03, 0, 1'000'000, std::nullopt},
      {"negative nano clamps to the second", 2024, 2, 29, 0, 0, 0, 0x03, -1'000'000, 0, kLeapDayUs},
      {"leap second: held instant", 2016, 12, 31, 23, 59, 60, 0x03, 500'000'000, 86'400'500'000,
       kAfterLeapSecondUs - 1},
      {"second 60 outside 23:59", 2016, 12, 31, 12, 0, 60, 0x03, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NavPvt p =
        decode(test::pvt_at(c.year, c.month, c.day, c.hour, c.min, c.sec, c.nano, c.valid));
    EXPECT_EQ(nav_pvt_time_of_day_us(p), c.time_of_day_us);
    EXPECT_EQ(nav_pvt_fix_time_us(p), c.utc_us);
  }
}

}  // namespace
}  // namespace tervald::gps
