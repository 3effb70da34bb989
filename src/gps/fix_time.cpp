#include "gps/fix_time.h"

#include <charconv>

namespace tervald::gps {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Field `index` of a comma-separated NMEA line (0 is the "$..RMC" word),
// without the "*hh" checksum.
std::string_view nmea_field(std::string_view line, std::size_t index) {
  if (const auto star = line.find('*'); star != std::string_view::npos) line = line.substr(0, star);
  for (std::size_t i = 0; i < index; ++i) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return {};
    line.remove_prefix(comma + 1);
  }
  return line.substr(0, line.find(','));
}

std::optional<unsigned> two_digits(std::string_view text, std::size_t at) {
  if (text.size() < at + 2) return std::nullopt;
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return static_cast<unsigned>((a - '0') * 10 + (b - '0'));
}

// "*hh" at the end matches the XOR of the characters between '$' and '*'.
bool checksum_matches(std::string_view line) {
  const auto star = line.rfind('*');
  if (line.empty() || line.front() != '$' || star == std::string_view::npos ||
      line.size() != star + 3) {
    return false;
  }
  unsigned sum = 0;
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  unsigned given = 0;
  const auto* first = line.data() + star + 1;
  const auto [end, ec] = std::from_chars(first, first + 2, given, 16);
  return ec == std::errc() && end == first + 2 && given == sum;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::optional<std::int64_t> nav_pvt_fix_time_us(const NavPvt& pvt) {
  if (!nav_pvt_time_is_valid(pvt)) return std::nullopt;
  const auto utc = nav_pvt_utc_time(pvt);
  if (!utc) return std::nullopt;
  return utc->seconds * kMicrosPerSecond + utc->micros;
}

std::optional<std::int64_t> nmea_time_of_day_us(std::string_view line) {
  const std::string_view field = nmea_field(line, 1);
  const auto hh = two_digits(field, 0);
  const auto mm = two_digits(field, 2);
  const auto ss = two_digits(field, 4);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
  std::int64_t micros = 0;
  if (field.size() > 6) {
    if (field[6] != '.') return std::nullopt;
    std::int64_t scale = 100'000;
    for (std::size_t i = 7; i < field.size(); ++i) {
      if (field[i] < '0' || field[i] > '9') return std::nullopt;
      micros += (field[i] - '0') * scale;
      scale /= 10;
    }
  }
  return ((*hh * 60 + *mm) * 60 + *ss) * kMicrosPerSecond + micros;
}

void FixDate::note_nav_pvt(const NavPvt& pvt) {
  if (const auto t = nav_pvt_fix_time_us(pvt)) latest_us_ = *t;
}

void FixDate::note_rmc(std::string_view line) {
  if (!checksum_matches(line)) return;
  const auto time_of_day = nmea_time_of_day_us(line);
  const std::string_view date = nmea_field(line, 9);
  const auto dd = two_digits(date, 0);
  const auto mo = two_digits(date, 2);
  const auto yy = two_digits(date, 4);
  if (!time_of_day || date.size() != 6 || !dd || !mo || !yy) return;
  // Two-digit years: the receivers we read were all built after 2000.
  NavPvt day;
  day.year = static_cast<std::uint16_t>(2000 + *yy);
  day.month = static_cast<std::uint8_t>(*mo);
  day.day = static_cast<std::uint8_t>(*dd);
  const auto midnight = nav_pvt_utc_time(day);
  if (!midnight) return;
  latest_us_ = midnight->seconds * kMicrosPerSecond + *time_of_day;
}

std::optional<std::int64_t> FixDate::gga_fix_time_us(std::string_view gga_line) const {
  if (!latest_us_) return std::nullopt;
  const auto time_of_day = nmea_time_of_day_us(gga_line);
  if (!time_of_day) return std::nullopt;
  std::int64_t t = floor_div(*latest_us_, kMicrosPerDay) * kMicrosPerDay + *time_of_day;
  if (t - *latest_us_ > kMicrosPerDay / 2) t -= kMicrosPerDay;
  if (*latest_us_ - t > kMicrosPerDay / 2) t += kMicrosPerDay;
  return t;
}

}  // namespace tervald::gps
