/*
 * Converts between text and UTC microseconds, with CivilTime as the step between the two.
 * parse_utc checks characters at fixed positions, fills the civil fields and converts them once
 * they are in range. The writers go the other way and share append_date_time for everything down
 * to the second, differing in separator and fraction. duration_text stands apart, as it formats a
 * span and not a point in time.
 */
#include "track/utc_time.h"

#include <fmt/format.h>

namespace tervald::track {

namespace {

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Checked before any character is read, so callers can ask for positions beyond the end and get
  // nullopt.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// `v` must lie in 0 to 99; 7 gives "07".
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

std::optional<MicrosUtc> parse_utc(std::string_view text) {
  // The suffix is optional and changes nothing: the text is taken as UTC either way.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  CivilTime c;
  const auto y = digits(text, 0, 4);
  const auto mo = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  // Digits found at position 8 prove at least 10 characters, so the separators can be indexed once
  // the first three tests have passed.
  if (!y || !mo || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
  c.year = *y;
  c.month = *mo;
  c.day = *d;
  if (!is_valid_date(c.year, c.month, c.day)) return std::nullopt;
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
        // Requires one to six digits after the point.
        if (text[pos] != '.' || text.size() == pos + 1 || text.size() > pos + 7) return std::nullopt;
        // The first digit is worth 100,000 microseconds and each further one a tenth of that, so
        // ".25" gives 200,000 + 50,000 = 250,000.
        int scale = 100'000;
        for (std::size_t i = pos + 1; i < text.size(); ++i, scale /= 10) {
          if (text[i] < '0' || text[i] > '9') return std::nullopt;
          c.micros += (text[i] - '0') * scale;
        }
      }
    }
    // Second 60 is refused, so a leap second does not parse.
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  }
  return micros_from_civil(c);
}

void append_iso_millis(std::string& out, MicrosUtc t) {
  const CivilTime c = civil_from_micros(t);
  append_date_time(out, c, 'T');
  // Cuts off instead of rounding: 999,999 microseconds give 999 and cannot carry into the next
  // second.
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
  // Fills from the right so that leading zeros appear: 1500 becomes "001500".
  for (int i = 5; i >= 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
  out.append(digits, sizeof digits);
}

std::string duration_text(std::int64_t micros) {
  // Drops the fraction: 3,725,900,000 microseconds give 3725 s, written 1:02:05. Hours are not
  // wrapped at 24.
  const std::int64_t s = micros / 1'000'000;
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace tervald::track
