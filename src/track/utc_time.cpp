#include "track/utc_time.h"

#include <fmt/format.h>

namespace tervald::track {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void append_2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_date_time(std::string& out, const CivilTime& c, char separator) {
  out.append(fmt::format("{:04d}", c.year));
  out.push_back('-');
  append_2(out, c.month);
  out.push_back('-');
  append_2(out, c.day);
  out.push_back(separator);
  append_2(out, c.hour);
  out.push_back(':');
  append_2(out, c.minute);
  out.push_back(':');
  append_2(out, c.second);
}

}  // namespace

// Howard Hinnant's algorithms for the proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = static_cast<unsigned>(month > 2 ? month - 3 : month + 9);
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_micros(MicrosUtc t) {
  std::int64_t days = t / kMicrosPerDay;
  std::int64_t rest = t % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0));
  c.micros = static_cast<int>(rest % 1'000'000);
  const std::int64_t secs = rest / 1'000'000;
  c.second = static_cast<int>(secs % 60);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.hour = static_cast<int>(secs / 3600);
  return c;
}

MicrosUtc micros_from_civil(const CivilTime& c) {
  return days_from_civil(c.year, c.month, c.day) * kMicrosPerDay +
         ((c.hour * 60LL + c.minute) * 60 + c.second) * 1'000'000 + c.micros;
}

std::optional<MicrosUtc> parse_utc(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  CivilTime c;
  const auto y = digits(text, 0, 4);
  const auto mo = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  if (!y || !mo || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
  c.year = *y;
  c.month = *mo;
  c.day = *d;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month)) {
    return std::nullopt;
  }
  if (text.size() > 10) {
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    const auto h = digits(text, 11, 2);
    const auto mi = digits(text, 14, 2);
    if (!h || !mi || text.size() < 16 || text[13] != ':') return std::nullopt;
    c.hour = *h;
    c.minute = *mi;
    std::size_t pos = 16;
    if (text.size() > pos) {
      const auto s = digits(text, 17, 2);
      if (!s || text[16] != ':') return std::nullopt;
      c.second = *s;
      pos = 19;
      if (text.size() > pos) {
        if (text[pos] != '.' || text.size() == pos + 1 || text.size() > pos + 7) return std::nullopt;
        int scale = 100'000;
        for (std::size_t i = pos + 1; i < text.size(); ++i, scale /= 10) {
          if (text[i] < '0' || text[i] > '9') return std::nullopt;
          c.micros += (text[i] - '0') * scale;
        }
      }
    }
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  }
  return micros_from_civil(c);
}

void append_iso_millis(std::string& out, MicrosUtc t) {
  const CivilTime c = civil_from_micros(t);
  append_date_time(out, c, 'T');
  const int ms = c.micros / 1000;
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  append_2(out, ms % 100);
  out.push_back('Z');
}

std::string iso_millis(MicrosUtc t) {
  std::string out;
  append_iso_millis(out, t);
  return out;
}

std::string table_time(MicrosUtc t) {
  std::string out;
  append_date_time(out, civil_from_micros(t), ' ');
  return out;
}

void append_datetime6(std::string& out, MicrosUtc t) {
  const CivilTime c = civil_from_micros(t);
  append_date_time(out, c, ' ');
  out.push_back('.');
  int micros = c.micros;
  char digits[6];
  for (int i = 5; i >= 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
  out.append(digits, sizeof digits);
}

std::string duration_text(std::int64_t micros) {
  const std::int64_t s = micros / 1'000'000;
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace tervald::track
