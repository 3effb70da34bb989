#include "gps/fix_time.h"

#include <gtest/gtest.h>

#include <string>

namespace tervald::gps {
namespace {

constexpr std::int64_t kUs = 1'000'000;
// 2024-02-29 00:00:00 UTC.
constexpr std::int64_t kLeapDayUs = 1709164800 * kUs;

NavPvt pvt_at(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
              std::uint8_t min, std::uint8_t sec, std::int32_t nano, std::uint8_t valid) {
  NavPvt p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = hour;
  p.min = min;
  p.sec = sec;
  p.nano = nano;
  p.valid = valid;
  return p;
}

std::string with_checksum(const std::string& body) {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

TEST(FixTime, NavPvtNeedsValidDateAndTime) {
  constexpr std::uint8_t kBoth = kNavPvtValidDate | kNavPvtValidTime;
  EXPECT_EQ(nav_pvt_fix_time_us(pvt_at(2024, 2, 29, 0, 0, 1, 250'000'000, kBoth)),
            kLeapDayUs + 1'250'000);
  EXPECT_EQ(nav_pvt_fix_time_us(pvt_at(2024, 2, 29, 0, 0, 1, 0, kNavPvtValidDate)), std::nullopt);
  EXPECT_EQ(nav_pvt_fix_time_us(pvt_at(2024, 2, 29, 0, 0, 1, 0, kNavPvtValidTime)), std::nullopt);
  EXPECT_EQ(nav_pvt_fix_time_us(pvt_at(2023, 2, 29, 0, 0, 1, 0, kBoth)), std::nullopt);
}

TEST(FixTime, NmeaTimeOfDay) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> us;
  };
  const Case cases[] = {
      {"$GPGGA,123519,4807.038,N", (12 * 3600 + 35 * 60 + 19) * kUs},
      {"$GNGGA,000000.05,4807.038,N", 50'000},
      {"$GNGGA,235959.123456,x", (86399 * kUs) + 123'456},
      {"$GPGGA,,4807.038,N", std::nullopt},
      {"$GPGGA,246000,4807.038,N", std::nullopt},
      {"$GPGGA,12351,4807.038,N", std::nullopt},
      {"$GPGGA,123519x5,4807.038,N", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(nmea_time_of_day_us(c.line), c.us);
  }
}

// GGA takes the day of the latest dated instant that puts it nearest, so the
// rollover at midnight goes either way.
TEST(FixTime, GgaIsDatedByTheLatestNavPvtOrRmc) {
  const std::string gga_before_midnight = "$GPGGA,235959.90,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,";
  const std::string gga_after_midnight = "$GPGGA,000000.10,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,";
  FixDate date;
  EXPECT_EQ(date.gga_fix_time_us(gga_before_midnight), std::nullopt) << "no date yet";

  date.note_rmc(with_checksum("GPRMC,235959.80,A,4807.038,N,01131.000,E,0.0,0.0,280224,,,A"));
  EXPECT_EQ(date.gga_fix_time_us(gga_before_midnight), kLeapDayUs - 100'000);
  EXPECT_EQ(date.gga_fix_time_us(gga_after_midnight), kLeapDayUs + 100'000);

  date.note_nav_pvt(pvt_at(2024, 2, 29, 0, 0, 0, 50'000'000, kNavPvtValidDate | kNavPvtValidTime));
  EXPECT_EQ(date.gga_fix_time_us(gga_before_midnight), kLeapDayUs - 100'000);
  EXPECT_EQ(date.gga_fix_time_us(gga_after_midnight), kLeapDayUs + 100'000);

  // An RMC with a bad checksum or without a date changes nothing.
  FixDate other;
  other.note_rmc("$GPRMC,120000,A,4807.038,N,01131.000,E,0.0,0.0,010124,,,A*00");
  other.note_rmc(with_checksum("GPRMC,120000,A,4807.038,N,01131.000,E,0.0,0.0,,,,A"));
  other.note_nav_pvt(pvt_at(2024, 1, 1, 12, 0, 0, 0, kNavPvtValidTime));
  EXPECT_EQ(other.gga_fix_time_us(gga_after_midnight), std::nullopt);
}

}  // namespace
}  // namespace tervald::gps
