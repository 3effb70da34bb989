/*
 * Turns the bytes of a NAV-PVT payload into a NavPvt in physical units, and that into a GpsFix or
 * a clock time. parse_nav_pvt checks the length once, reads through LeReader, scales the integers
 * and derives the time of day before the instant. fix_from_nav_pvt and nav_pvt_utc_time work from
 * the decoded struct alone. Neither consults the `valid` bits, so a caller that needs a vouched
 * time must test them itself.
 */
#include "gps/nav_pvt.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "gps/utc.h"

namespace tervald::gps {
namespace {

// Offsets into the published NAV-PVT payload.
constexpr std::size_t kITowOffset = 0;
constexpr std::size_t kYearOffset = 4;
constexpr std::size_t kMonthOffset = 6;
constexpr std::size_t kDayOffset = 7;
constexpr std::size_t kHourOffset = 8;
constexpr std::size_t kMinOffset = 9;
constexpr std::size_t kSecOffset = 10;
constexpr std::size_t kValidOffset = 11;
constexpr std::size_t kNanoOffset = 16;
constexpr std::size_t kFixTypeOffset = 20;
constexpr std::size_t kFlagsOffset = 21;
constexpr std::size_t kNumSvOffset = 23;
constexpr std::size_t kLonOffset = 24;
constexpr std::size_t kLatOffset = 28;
constexpr std::size_t kHMslOffset = 36;
constexpr std::size_t kHAccOffset = 40;
constexpr std::size_t kVAccOffset = 44;
constexpr std::size_t kGSpeedOffset = 60;
constexpr std::size_t kHeadMotOffset = 64;
constexpr std::size_t kPDopOffset = 76;

// Little-endian reads at fixed offsets; the caller has checked the length.
class LeReader {
 public:
  explicit LeReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t u8(std::size_t at) const { return bytes_[at]; }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  std::uint32_t u32(std::size_t at) const {
    // Widened before shifting: a byte promotes to int, and a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return static_cast<std::uint32_t>(bytes_[at]) |
           (static_cast<std::uint32_t>(bytes_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes_[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes_[at + 3]) << 24);
  }
  // Two's complement reinterpretation, well defined since C++20.
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

Result<NavPvt> parse_nav_pvt(std::span<const std::uint8_t> payload) {
  // The one bounds check for the reads below: the furthest, pDOP at offset 76, ends at byte 78,
  // within the 92 required.
  if (payload.size() < kNavPvtPayloadSize) {
    return Error(fmt::format("NAV-PVT payload too short: {} bytes", payload.size()));
  }
  const LeReader r(payload);
  NavPvt p;
  p.iTOW = r.u32(kITowOffset);
  p.year = r.u16(kYearOffset);
  p.month = r.u8(kMonthOffset);
  p.day = r.u8(kDayOffset);
  p.hour = r.u8(kHourOffset);
  p.min = r.u8(kMinOffset);
  p.sec = r.u8(kSecOffset);
  p.valid = r.u8(kValidOffset);
  p.nano = r.i32(kNanoOffset);
  p.fixType = r.u8(kFixTypeOffset);
  p.flags = r.u8(kFlagsOffset);
  p.numSV = r.u8(kNumSvOffset);
  // The wire counts in steps of 1e-7 degree, so a raw 85000000 becomes 8.5.
  p.lon = r.i32(kLonOffset) * 1e-7;
  p.lat = r.i32(kLatOffset) * 1e-7;
  p.hMSL = r.i32(kHMslOffset) / 1000.0;
  p.hAcc = static_cast<double>(r.u32(kHAccOffset));
  p.vAcc = static_cast<double>(r.u32(kVAccOffset));
  p.gSpeed = r.i32(kGSpeedOffset) / 1000.0;
  p.headMot = r.i32(kHeadMotOffset) * 1e-5;
  p.pDOP = r.u16(kPDopOffset) * 0.01;
  // The time, decoded once. A negative nano (the fields rounded up to the
  // next second) is clamped to that second rather than borrowed from it.
  const std::int32_t micros = std::clamp(p.nano / 1000, 0, 999'999);
  p.time_of_day_us = utc_time_of_day_us(p.hour, p.min, p.sec, micros);
  if (p.time_of_day_us) {
    // An unreal date leaves time_of_day_us set and utc_us empty; utc_us is never set here without
    // a time of day, which nav_pvt_utc_time relies on.
    if (const auto day = utc_day(p.year, p.month, p.day)) {
      p.utc_us = utc_instant_us(*day, *p.time_of_day_us);
    }
  }
  return p;
}

std::optional<UtcTime> nav_pvt_utc_time(const NavPvt& pvt) {
  if (!pvt.utc_us || in_leap_second(*pvt.time_of_day_us)) return std::nullopt;
  // Instants from 2000 on are positive, so the remainder stays in 0..999999: 1700000000250000
  // splits into 1700000000 s and 250000 us.
  return UtcTime{*pvt.utc_us / kMicrosPerSecond,
                 static_cast<std::int32_t>(*pvt.utc_us % kMicrosPerSecond)};
}

GpsFix fix_from_nav_pvt(const NavPvt& pvt, double agl_m, std::string rxname) {
  assert(pvt.fixType != 0);
  GpsFix fix;
  fix.lat = pvt.lat;
  fix.lon = pvt.lon;
  fix.alt = pvt.hMSL;
  fix.sats = pvt.numSV;
  fix.fixqual = pvt.fixType;
  fix.rxname = std::move(rxname);
  fix.crc = (pvt.flags & kNavPvtGnssFixOk) != 0;
  fix.agl = agl_m;
  fix.protocol = "ubx";
  // Exact comparison works because parse_nav_pvt stored an unscaled 32-bit integer, which a double
  // holds without rounding.
  if (pvt.hAcc != kNavPvtUnknownAccuracy) fix.hacc = pvt.hAcc;
  if (pvt.vAcc != kNavPvtUnknownAccuracy) fix.vacc = pvt.vAcc;
  if (pvt.gSpeed >= 0.0) fix.speed = pvt.gSpeed;
  fix.heading = pvt.headMot;
  fix.pdop = pvt.pDOP;
  // captured_us, fix_time_us and fix_key still hold their defaults here.
  return fix;
}

}  // namespace tervald::gps
