/*
 * Encodes one receiver solution in two forms: the binary NAV-PVT payload and a one-epoch burst of
 * NMEA sentences. Both take their calendar time from utc_of; the binary form then places integers
 * at fixed offsets, while the text form builds each sentence body and has append_sentence frame
 * it. Two further functions give callers the altitude and degrees exactly as the text carries
 * them. No state is kept between calls, so the output depends only on the arguments.
 */
#include "receiver_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tervald::sim::detail {
namespace {

constexpr double kKnotsPerMS = 1.94384;
constexpr double kKmhPerMS = 3.6;
constexpr double kHeadingHoldSpeedMS = 0.5;  // COG is left empty below this
// GPS time runs ahead of UTC by the leap seconds since 1980 (18 since 2017).
constexpr std::int64_t kGpsLeapSeconds = 18;
constexpr std::int64_t kGpsEpochUnixS = 315964800;  // 1980-01-06 00:00:00 UTC
constexpr std::int64_t kSecondsPerWeek = 604800;

// Offsets of the NAV-PVT fields in the published payload layout.
constexpr std::size_t kITow = 0, kYear = 4, kMonth = 6, kDay = 7, kHour = 8, kMin = 9, kSec = 10,
                      kValid = 11, kTAcc = 12, kNano = 16, kFixType = 20, kFlags = 21, kFlags2 = 22,
                      kNumSv = 23, kLon = 24, kLat = 28, kHeight = 32, kHMsl = 36, kHAcc = 40,
                      kVAcc = 44, kVelN = 48, kVelE = 52, kVelD = 56, kGSpeed = 60, kHeadMot = 64,
                      kSAcc = 68, kHeadAcc = 72, kPDop = 76;
constexpr std::uint8_t kValidDateTimeResolved = 0x07;  // validDate, validTime, fullyResolved
constexpr std::uint8_t kGnssFixOk = 0x01;
constexpr std::uint8_t kConfirmedAvailDateTime = 0xE0;
constexpr std::uint8_t kFix3D = 3;

struct Utc {
  int year, month, day, hour, min, sec, ms;
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
Utc utc_of(std::int64_t unix_ms) {
  // Expects a time at or after 1970: division truncates towards zero, so a negative time would
  // give negative parts.
  std::int64_t secs = unix_ms / 1000;
  const int ms = static_cast<int>(unix_ms % 1000);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
  // Eras are 400 years of 146097 days. For 2025-06-14, day 20253 becomes 739721: era 5, day 9236
  // of the era, year 25, day 105 of that year.
  days += 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 days span five of them. Day 105 gives mp = 527 / 153 =
  // 3, day 105 - 92 + 1 = 14 and month 6.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year,
          month,
          day,
          static_cast<int>(rem / 3600),
          static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60),
          ms};
}

// The width of T decides how many bytes are written, so the argument's type must match the field's
// size. Going through the unsigned type keeps the bit pattern of a negative value.
template <typename T>
void put_le(std::array<std::uint8_t, kNavPvtPayloadBytes>& p, std::size_t offset, T value) {
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
}

// "4718.96000" / "00830.24000": degrees and minutes to 1e-5, no sign.
std::string nmea_coordinate(std::int32_t e7, int degree_digits) {
  // One degree is 1e7 units of `e7` or 6000000 units of 1e-5 minute, hence 0.6. Rounding once,
  // before the split, leaves only exact integer steps. For 473160000 this is 283896000: 47
  // degrees, 18 minutes and 96000.
  const long long minutes_e5 = std::llround(std::abs(static_cast<double>(e7)) * 0.6);
  return fmt::format("{:0{}d}{:02d}.{:05d}", minutes_e5 / 6000000, degree_digits,
                     minutes_e5 % 6000000 / 100000, minutes_e5 % 100000);
}

// "$" + body + "*" + XOR checksum + CR LF.
void append_sentence(std::string& out, const std::string& body) {
  // The sum covers only the text between "$" and "*", so `body` must come without them.
  std::uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<std::uint8_t>(c);
  out += fmt::format("${}*{:02X}\r\n", body, sum);
}

// Signal strength varies from second to second; a hash keeps it a pure
// function of the satellite and the time.
int cno_dbhz(const Satellite& sat, std::int64_t unix_s) {
  Rng rng(static_cast<std::uint64_t>(sat.prn) * 1000003ULL ^ static_cast<std::uint64_t>(unix_s));
  return 28 + sat.elevation_deg / 4 + rng.uniform_int(-2, 2);
}

void append_gsv(std::string& out, const char* talker, std::vector<Satellite> sats,
                std::int64_t unix_s) {
  std::sort(sats.begin(), sats.end(),
            [](const Satellite& a, const Satellite& b) { return a.prn < b.prn; });
  // Rounds up to four satellites a sentence: nine need 12 / 4 = 3. The minimum of 1 means that an
  // empty list still yields a sentence, with count 00.
  const std::size_t total = std::max<std::size_t>(1, (sats.size() + 3) / 4);
  for (std::size_t m = 0; m < total; ++m) {
    std::string body = fmt::format("{}GSV,{},{},{:02d}", talker, total, m + 1, sats.size());
    for (std::size_t i = m * 4; i < std::min(sats.size(), m * 4 + 4); ++i) {
      const Satellite& s = sats[i];
      // Satellites below 10 degrees are searched for but not yet tracked.
      const std::string cno =
          s.elevation_deg < 10 ? "" : fmt::format("{:02d}", cno_dbhz(s, unix_s));
      body += fmt::format(",{:02d},{:02d},{:03d},{}", s.prn, s.elevation_deg, s.azimuth_deg, cno);
    }
    append_sentence(out, body);
  }
}

}  // namespace

std::array<std::uint8_t, kNavPvtPayloadBytes> nav_pvt_payload(const Solution& s) {
  std::array<std::uint8_t, kNavPvtPayloadBytes> p{};
  const Utc t = utc_of(s.epoch_unix_ms);
  // The time of week runs on GPS time, the calendar fields on UTC. For 2025-06-14 09:41:00 UTC,
  // gps_s is 1433929278, which leaves 553278 s of the week, or Saturday 09:41:18.
  const std::int64_t gps_s = s.epoch_unix_ms / 1000 + kGpsLeapSeconds - kGpsEpochUnixS;
  put_le(p, kITow, static_cast<std::uint32_t>((gps_s % kSecondsPerWeek) * 1000 + t.ms));
  put_le(p, kYear, static_cast<std::uint16_t>(t.year));
  put_le(p, kMonth, static_cast<std::uint8_t>(t.month));
  put_le(p, kDay, static_cast<std::uint8_t>(t.day));
  put_le(p, kHour, static_cast<std::uint8_t>(t.hour));
  put_le(p, kMin, static_cast<std::uint8_t>(t.min));
  put_le(p, kSec, static_cast<std::uint8_t>(t.sec));
  // Before the first fix the receiver's time is not yet trusted.
  put_le(p, kValid, s.fix ? kValidDateTimeResolved : std::uint8_t{0});
  put_le(p, kTAcc, s.t_acc_ns);
  put_le(p, kNano, static_cast<std::int32_t>(t.ms * 1000000 + s.nano_offset_ns));
  put_le(p, kFixType, s.fix ? kFix3D : std::uint8_t{0});
  put_le(p, kFlags, s.fix ? kGnssFixOk : std::uint8_t{0});
  put_le(p, kFlags2, s.fix ? kConfirmedAvailDateTime : std::uint8_t{0});
  put_le(p, kNumSv, s.num_sv);
  put_le(p, kLon, s.lon_e7);
  put_le(p, kLat, s.lat_e7);
  put_le(p, kHeight, s.height_mm);
  put_le(p, kHMsl, s.hmsl_mm);
  put_le(p, kHAcc, s.h_acc_mm);
  put_le(p, kVAcc, s.v_acc_mm);
  put_le(p, kVelN, s.vel_n_mm_s);
  put_le(p, kVelE, s.vel_e_mm_s);
  put_le(p, kVelD, s.vel_d_mm_s);
  put_le(p, kGSpeed, s.g_speed_mm_s);
  put_le(p, kHeadMot, s.head_mot_e5);
  put_le(p, kSAcc, s.s_acc_mm_s);
  put_le(p, kHeadAcc, s.head_acc_e5);
  put_le(p, kPDop, s.pdop_e2);
  // flags3, reserved bytes, headVeh, magDec and magAcc stay 0: no vehicle
  // heading or magnetic model on an M8 without sensors.
  return p;
}

// Shared by the GGA sentence and the expected fix in generate_flight, so both round the same way.
std::string gga_altitude_text(const Solution& s) {
  return s.fix ? fmt::format("{:.1f}", s.hmsl_mm / 1000.0) : std::string();
}

double nmea_sent_degrees(std::int32_t e7, int degree_digits) {
  // Read back the way an NMEA reader does, so a position right on an SRTM
  // grid line falls on the same side of it.
  const double v = std::strtod(nmea_coordinate(e7, degree_digits).c_str(), nullptr);
  // 4718.96 splits into 47 and 18.96, which makes 47 + 0.316 = 47.316 degrees. The text has no
  // sign, so it is put back from `e7`.
  const double deg = std::floor(v / 100.0);
  const double value = deg + (v - deg * 100.0) / 60.0;
  return e7 < 0 ? -value : value;
}

std::string nmea_epoch(const Solution& s, const std::vector<Satellite>& sky) {
  const Utc t = utc_of(s.epoch_unix_ms);
  const std::string time =
      fmt::format("{:02d}{:02d}{:02d}.{:02d}", t.hour, t.min, t.sec, t.ms / 10);
  const std::string date = fmt::format("{:02d}{:02d}{:02d}", t.day, t.month, t.year % 100);
  std::string out;

  // Sends the same sentence types as with a fix, but with empty position fields; `sky` is ignored
  // here and a single GSV reports 00 satellites.
  if (!s.fix) {
    append_sentence(out, fmt::format("GNRMC,{},V,,,,,,,{},,,N", time, date));
    append_sentence(out, "GNVTG,,,,,,,,,N");
    append_sentence(out, fmt::format("GNGGA,{},,,,,0,00,99.99,,,,,,", time));
    append_sentence(out, "GNGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99");
    append_sentence(out, "GPGSV,1,1,00");
    append_sentence(out, fmt::format("GNGLL,,,,,{},V,N", time));
    return out;
  }

  const std::string lat = nmea_coordinate(s.lat_e7, 2);
  const std::string lon = nmea_coordinate(s.lon_e7, 3);
  const char* ns = s.lat_e7 < 0 ? "S" : "N";
  const char* ew = s.lon_e7 < 0 ? "W" : "E";
  const double speed_m_s = s.g_speed_mm_s / 1000.0;
  // Goes into both RMC and VTG; at 0.4 m/s the field between the commas is empty.
  const std::string cog =
      speed_m_s < kHeadingHoldSpeedMS ? std::string() : fmt::format("{:.2f}", s.head_mot_e5 / 1e5);
  const double pdop = s.pdop_e2 / 100.0;
  const double hdop = s.hdop_e2 / 100.0;
  const double vdop = s.vdop_e2 / 100.0;

  append_sentence(out, fmt::format("GNRMC,{},A,{},{},{},{},{:.3f},{},{},,,A", time, lat, ns, lon,
                                   ew, speed_m_s * kKnotsPerMS, cog, date));
  append_sentence(out, fmt::format("GNVTG,{},T,,M,{:.3f},N,{:.3f},K,A", cog,
                                   speed_m_s * kKnotsPerMS, speed_m_s * kKmhPerMS));
  append_sentence(
      out, fmt::format("GNGGA,{},{},{},{},{},1,{:02d},{:.2f},{},M,{:.1f},M,,", time, lat, ns, lon,
                       ew, s.num_sv, hdop, gga_altitude_text(s), kGeoidSeparationM));
  // One GSA per constellation, twelve slots each.
  for (bool glonass : {false, true}) {
    std::string slots;
    int n = 0;
    for (const Satellite& sat : sky) {
      if (sat.glonass != glonass ||
          std::find(s.used_prns.begin(), s.used_prns.end(), sat.prn) == s.used_prns.end()) {
        continue;
      }
      // `n` counts past twelve but only the first twelve are printed, each with its trailing
      // comma. The loop below pads with bare commas: eight satellites leave four. The DOP values
      // follow the last comma directly.
      if (n++ < 12) slots += fmt::format("{:02d},", sat.prn);
    }
    for (; n < 12; ++n) slots += ',';
    append_sentence(out, fmt::format("GNGSA,A,3,{}{:.2f},{:.2f},{:.2f}", slots, pdop, hdop, vdop));
  }
  std::vector<Satellite> gps, glonass;
  for (const Satellite& sat : sky) (sat.glonass ? glonass : gps).push_back(sat);
  // GSV lists the whole sky, while GSA above names only the satellites used in the solution.
  append_gsv(out, "GP", gps, s.epoch_unix_ms / 1000);
  append_gsv(out, "GL", glonass, s.epoch_unix_ms / 1000);
  append_sentence(out, fmt::format("GNGLL,{},{},{},{},{},A,A", lat, ns, lon, ew, time));
  return out;
}

}  // namespace tervald::sim::detail
