// The GGA path as it stood before it was tuned: recognise, split, decode
// with from_chars, copy the line into the sentence and again into the fix.
// Kept frozen so that one benchmark run shows before and after.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "gps/nmea.h"

namespace legacy {

using tervald::gps::GgaSentence;
using tervald::gps::GpsFix;
using tervald::gps::NmeaSentence;
using tervald::gps::RmcSentence;
using tervald::gps::UnrecognisedSentence;

namespace {


// GGA field numbers (field 0 is the sentence name).
constexpr std::size_t kGgaFields = 15;
constexpr std::size_t kGgaLat = 2;
constexpr std::size_t kGgaLatHemi = 3;
constexpr std::size_t kGgaLon = 4;
constexpr std::size_t kGgaLonHemi = 5;
constexpr std::size_t kGgaQuality = 6;
constexpr std::size_t kGgaSats = 7;
constexpr std::size_t kGgaAlt = 9;
constexpr std::size_t kRmcFields = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A plain decimal number: optional sign, digits with an optional decimal
// point (at least one digit), optional exponent. Everything else fails, so
// "nan", "inf", hex floats and stray characters never become positions, and
// neither does a value outside the range of a double.
std::optional<double> read_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no '+' and a '-' only on the mantissa; the grammar has
  // already been checked, so the whole text must be consumed.
  const bool negative = s[0] == '-';
  const char* first = s.data() + mantissa;
  const char* last = s.data() + s.size();
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || end != last) return std::nullopt;
  return negative ? -value : value;
}

// Unsigned 8-bit in `base` 10 or 16: an optional '+', then digits only.
std::optional<std::uint8_t> read_u8(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint8_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// ddmm.mmmm (or dddmm.mmmm) to degrees.
double degrees_from_dm(double v) {
  const double d = std::floor(v / 100.0);
  return d + (v - d * 100.0) / 60.0;
}

bool negates(std::string_view hemisphere) {
  return hemisphere.size() == 1 && (hemisphere[0] == 'S' || hemisphere[0] == 'W');
}

// The XOR of the bytes between the first '$' and the first '*' against the
// two characters after the '*'.
bool checksum_matches(std::string_view line) {
  const std::size_t dollar = line.find('$');
  const std::size_t star = line.find('*');
  if (dollar == std::string_view::npos || star == std::string_view::npos) return false;
  if (star < dollar + 2 || star + 2 >= line.size()) return false;
  std::uint8_t computed = 0;
  for (std::size_t i = dollar + 1; i < star; ++i) computed ^= static_cast<std::uint8_t>(line[i]);
  const auto given = read_u8(trim_spaces(line.substr(star + 1, 2)), 16);
  return given && *given == computed;
}

}  // namespace

inline NmeaSentence parse_nmea_sentence(std::string_view line) {
  if (line.size() < 6) return UnrecognisedSentence{};
  const std::string_view name = line.substr(0, 6);
  const bool gga = name == "$GPGGA" || name == "$GNGGA";
  const bool rmc = name == "$GPRMC" || name == "$GNRMC";
  if (!gga && !rmc) return UnrecognisedSentence{};

  // One pass: count the fields and keep views of the first fifteen.
  std::array<std::string_view, kGgaFields> fields{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
    if (count < fields.size()) fields[count] = line.substr(start, end - start);
    ++count;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  if (rmc) {
    if (count < kRmcFields) return UnrecognisedSentence{};
    return RmcSentence{};
  }
  if (count < kGgaFields) return UnrecognisedSentence{};

  const auto lat = read_decimal(fields[kGgaLat]);
  if (!lat) return UnrecognisedSentence{};
  const auto lon = read_decimal(fields[kGgaLon]);
  if (!lon) return UnrecognisedSentence{};

  GgaSentence g;
  g.lat = degrees_from_dm(*lat);
  if (negates(fields[kGgaLatHemi])) g.lat = -g.lat;
  g.lon = degrees_from_dm(*lon);
  if (negates(fields[kGgaLonHemi])) g.lon = -g.lon;
  g.quality = read_u8(fields[kGgaQuality], 10).value_or(0);
  g.sats = read_u8(fields[kGgaSats], 10).value_or(0);
  g.alt = read_decimal(fields[kGgaAlt]).value_or(0.0);
  g.crc_ok = checksum_matches(line);
  g.raw = std::string(line);
  return g;
}

inline GpsFix fix_from_gga(const GgaSentence& gga, double agl_m, std::string rxname) {
  GpsFix fix;
  fix.lat = gga.lat;
  fix.lon = gga.lon;
  fix.alt = gga.alt;
  fix.sats = gga.sats;
  fix.fixqual = gga.quality;
  fix.rxname = std::move(rxname);
  fix.crc = gga.crc_ok;
  fix.agl = agl_m;
  fix.protocol = "nmea";
  fix.raw_nmea = gga.raw;
  return fix;
}


}  // namespace legacy
