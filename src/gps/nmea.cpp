#include "gps/nmea.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <charconv>
#include <cmath>
#include <system_error>

#include "gps/utc.h"

namespace tervald::gps {
namespace {

// GGA field numbers (field 0 is the sentence name).
constexpr std::size_t kGgaFields = 15;
constexpr std::size_t kGgaTime = 1;
constexpr std::size_t kGgaLat = 2;
constexpr std::size_t kGgaLatHemi = 3;
constexpr std::size_t kGgaLon = 4;
constexpr std::size_t kGgaLonHemi = 5;
constexpr std::size_t kGgaQuality = 6;
constexpr std::size_t kGgaSats = 7;
constexpr std::size_t kGgaAlt = 9;
constexpr std::size_t kRmcFields = 12;
constexpr std::size_t kRmcTime = 1;
constexpr std::size_t kRmcDate = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

static_assert(std::endian::native == std::endian::little, "the word scan reads bytes low first");

// A mask with the top bit of every byte of `word` that equals `c`, exact for
// every byte (no borrow from one byte into the next).
std::uint64_t bytes_equal(std::uint64_t word, char c) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t v = word ^ (0x0101010101010101ULL * static_cast<std::uint8_t>(c));
  return ~(((v & kLow7) + kLow7) | v) & ~kLow7;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Exact powers of ten: 10^22 is the largest a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A plain decimal number: optional sign, digits with an optional decimal
// point (at least one digit), optional exponent. Everything else fails, so
// "nan", "inf", hex floats and stray characters never become positions, and
// neither does a value outside the range of a double.
std::optional<double> read_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  std::size_t fraction_digits = 0;
  // Up to 15 significant digits fit a double exactly; so does their scale.
  std::uint64_t value = 0;
  while (i < s.size() && is_digit(s[i])) {
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    ++i, ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i, ++digits, ++fraction_digits;
    }
  }
  if (digits == 0) return std::nullopt;
  const bool negative = s[0] == '-';
  if (i == s.size() && digits <= 15) {
    // Both operands are exact, and one division rounds correctly: the same
    // double from_chars gives, without its general machinery.
    const double v = static_cast<double>(value) / kExactPow10[fraction_digits];
    return negative ? -v : v;
  }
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
  const char* first = s.data() + mantissa;
  const char* last = s.data() + s.size();
  double result = 0.0;
  const auto [end, ec] = std::from_chars(first, last, result, std::chars_format::general);
  if (ec != std::errc() || end != last) return std::nullopt;
  return negative ? -result : result;
}

// "hhmmss" with an optional fraction of the second, as microseconds of the
// day (gps/utc.h); digits of the fraction beyond the microsecond are cut.
std::optional<std::int64_t> read_time_of_day(std::string_view s) {
  if (s.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
  }
  const auto two = [&s](std::size_t at) {
    return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
  };
  std::int64_t micros = 0;
  if (s.size() > 6) {
    if (s[6] != '.') return std::nullopt;
    std::int64_t scale = 100'000;
    for (std::size_t i = 7; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      micros += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  return utc_time_of_day_us(two(0), two(2), two(4), micros);
}

// "ddmmyy" as days since 1970; the receivers we read were all built after 2000.
std::optional<std::int64_t> read_date(std::string_view s) {
  if (s.size() != 6) return std::nullopt;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  const auto two = [&s](std::size_t at) {
    return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
  };
  return utc_day(2000 + two(4), two(2), two(0));
}

// Unsigned 8-bit in `base` 10 or 16: an optional '+', then digits only
// (upper or lower case in base 16), any number of leading zeros.
std::optional<std::uint8_t> read_u8(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : s) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint32_t>(base) + digit;
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// ddmm.mmmm (or dddmm.mmmm) with its hemisphere letter to signed degrees.
// A sign on the magnitude, minutes of 60 or more, or a letter other than the
// two of its axis make the position unreadable: guessing its side of the
// equator or meridian would store a point on the wrong continent.
std::optional<double> read_position(std::string_view field, std::string_view hemisphere,
                                    char positive, char negative) {
  if (field.empty() || field.front() == '-') return std::nullopt;
  if (hemisphere.size() != 1 || (hemisphere[0] != positive && hemisphere[0] != negative)) {
    return std::nullopt;
  }
  const auto v = read_decimal(field);
  if (!v) return std::nullopt;
  const double d = std::floor(*v / 100.0);
  const double minutes = *v - d * 100.0;
  if (!(minutes >= 0.0 && minutes < 60.0)) return std::nullopt;
  const double degrees = d + minutes / 60.0;
  return hemisphere[0] == negative ? -degrees : degrees;
}

// The XOR of the bytes between the leading '$' and the first '*' (at `star`,
// npos when there is none), `computed` by the caller, against the two
// characters after the '*'.
bool checksum_matches(std::string_view line, std::size_t star, std::uint8_t computed) {
  if (star == std::string_view::npos || star < 2 || star + 2 >= line.size()) return false;
  const auto given = read_u8(trim_spaces(line.substr(star + 1, 2)), 16);
  return given && *given == computed;
}

}  // namespace

std::optional<std::string_view> NmeaLineBuffer::step(std::uint8_t byte) {
  if (byte == '\n') {
    std::string_view line = trim_spaces(std::string_view(buf_.data(), size_));
    // The characters stay in buf_ until the next byte overwrites them, which
    // is as long as the view is promised to live.
    size_ = 0;
    return line;
  }
  if (byte < 0x20 || byte > 0x7E) return std::nullopt;
  // Every sentence starts its own line: printable debris of a UBX frame in
  // front of a '$' would otherwise hide the sentence.
  if (byte == '$') size_ = 0;
  if (size_ >= kNmeaMaxLine) {
    // The 257th character goes with the rest of the overlong line.
    size_ = 0;
    return std::nullopt;
  }
  buf_[size_++] = static_cast<char>(byte);
  return std::nullopt;
}

bool nmea_checksum_ok(std::string_view line) {
  if (line.empty() || line.front() != '$') return false;
  const std::size_t star = line.find('*');
  if (star == std::string_view::npos) return false;
  std::uint8_t computed = 0;
  for (std::size_t i = 1; i < star; ++i) computed ^= static_cast<std::uint8_t>(line[i]);
  return checksum_matches(line, star, computed);
}

NmeaSentence parse_nmea_sentence(std::string_view line) {
  if (line.size() < 6) return UnrecognisedSentence{};
  const std::string_view name = line.substr(0, 6);
  const bool gga = name == "$GPGGA" || name == "$GNGGA";
  const bool rmc = name == "$GPRMC" || name == "$GNRMC";
  if (!gga && !rmc) return UnrecognisedSentence{};

  // One pass over the line, eight bytes at a time: the fields (the first
  // fifteen kept, all counted) and the XOR of the bytes between the '$' and
  // the first '*'.
  // Where each of the first fifteen fields ends; left uninitialised, as
  // zeroing it costs more than the scan, and only entries below `count` are read.
  std::size_t field_end[kGgaFields];
  std::size_t count = 0;
  std::size_t star = std::string_view::npos;
  std::uint64_t folded = 0;  // XOR of whole words before the '*'
  std::uint8_t computed = 0;
  const char* text = line.data();
  const auto comma_at = [&](std::size_t i) {
    if (count < kGgaFields) field_end[count] = i;
    ++count;
  };
  std::size_t i = 1;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, 8);
    if (star == std::string_view::npos) {
      if (const std::uint64_t stars = bytes_equal(word, '*')) {
        const auto before = static_cast<std::size_t>(std::countr_zero(stars) / 8);
        star = i + before;
        for (std::size_t k = 0; k < before; ++k) computed ^= static_cast<std::uint8_t>(text[i + k]);
      } else {
        folded ^= word;
      }
    }
    for (std::uint64_t commas = bytes_equal(word, ','); commas != 0; commas &= commas - 1) {
      comma_at(i + static_cast<std::size_t>(std::countr_zero(commas) / 8));
    }
  }
  for (; i < line.size(); ++i) {
    const char c = text[i];
    if (c == ',') comma_at(i);
    if (star == std::string_view::npos) {
      if (c == '*') {
        star = i;
      } else {
        computed ^= static_cast<std::uint8_t>(c);
      }
    }
  }
  for (int shift = 0; shift < 64; shift += 8) computed ^= static_cast<std::uint8_t>(folded >> shift);
  if (count < kGgaFields) field_end[count] = line.size();
  ++count;
  const auto field = [&](std::size_t k) {
    const std::size_t begin = k == 0 ? 0 : field_end[k - 1] + 1;
    return std::string_view(text + begin, field_end[k] - begin);
  };

  if (rmc) {
    if (count < kRmcFields) return UnrecognisedSentence{};
    RmcSentence r;
    r.crc_ok = checksum_matches(line, star, computed);
    const auto time_of_day = read_time_of_day(field(kRmcTime));
    const auto day = read_date(field(kRmcDate));
    if (time_of_day && day) r.utc_us = utc_instant_us(*day, *time_of_day);
    return r;
  }
  if (count < kGgaFields) return UnrecognisedSentence{};

  const auto lat = read_position(field(kGgaLat), field(kGgaLatHemi), 'N', 'S');
  if (!lat) return UnrecognisedSentence{};
  const auto lon = read_position(field(kGgaLon), field(kGgaLonHemi), 'E', 'W');
  if (!lon) return UnrecognisedSentence{};

  GgaSentence g;
  g.lat = *lat;
  g.lon = *lon;
  g.quality = read_u8(field(kGgaQuality), 10).value_or(0);
  g.sats = read_u8(field(kGgaSats), 10).value_or(0);
  g.alt = read_decimal(field(kGgaAlt)).value_or(0.0);
  g.time_of_day_us = read_time_of_day(field(kGgaTime));
  g.crc_ok = checksum_matches(line, star, computed);
  g.raw = std::string(line);
  return g;
}

bool gga_is_fix(const GgaSentence& gga) {
  return gga.quality != 0 && !(gga.lat == 0.0 && gga.lon == 0.0);
}

GpsFix fix_from_gga(const GgaSentence& gga, double agl_m, std::string rxname) {
  return fix_from_gga(GgaSentence(gga), agl_m, std::move(rxname));
}

GpsFix fix_from_gga(GgaSentence&& gga, double agl_m, std::string rxname) {
  assert(gga_is_fix(gga));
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
  fix.raw_nmea = std::move(gga.raw);
  return fix;
}

}  // namespace tervald::gps
