/*
 * Holds what the export formats share: the table of names and media types, the choice of a writer
 * for a format, and helpers that put numbers into text or take text apart. The number helpers
 * append to the caller's string and ignore the locale, so the decimal separator stays a point.
 */
#include "track/export_writer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>

namespace tervald::track {

namespace {

// In the order of the enum.
constexpr std::array<FormatInfo, 5> kFormats = {{
    {Format::Gpx, "gpx", "application/gpx+xml"},
    {Format::Kml, "kml", "application/vnd.google-earth.kml+xml"},
    {Format::Igc, "igc", "text/plain; charset=utf-8"},
    {Format::GeoJson, "geojson", "application/geo+json"},
    {Format::Csv, "csv", "text/csv; charset=utf-8"},
}};
// Lookup uses the enum value as the index, so a table entry out of order must stop the build.
static_assert([] {
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (static_cast<std::size_t>(kFormats[i].format) != i) return false;
  }
  return true;
}());

}  // namespace

const FormatInfo& format_info(Format format) {
  return kFormats.at(static_cast<std::size_t>(format));
}

std::optional<Format> parse_format(std::string_view text) {
  for (const FormatInfo& f : kFormats) {
    if (f.name == text) return f.format;
  }
  return std::nullopt;
}

std::unique_ptr<ExportWriter> make_writer(Format format, const ExportInfo& info, Output& out) {
  switch (format) {
    case Format::Gpx:
      return make_gpx_writer(info, out);
    case Format::Kml:
      return make_kml_writer(info, out);
    case Format::Igc:
      return make_igc_writer(info, out);
    case Format::GeoJson:
      return make_geojson_writer(info, out);
    case Format::Csv:
      return make_csv_writer(info, out);
  }
  return nullptr;
}

namespace detail {

void append_fixed(std::string& out, double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

void append_exact(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.1 stays "0.1"; very large or small values may come out with an exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  // The longest value, the minimum with its sign, takes 20 characters.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_int(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::optional<double> gga_hdop(std::string_view sentence) {
  // The three characters before "GGA" are not checked, so "$GPGGA" and "$GNGGA" both pass.
  if (sentence.size() < 6 || sentence.substr(3, 3) != "GGA") return std::nullopt;
  std::size_t pos = 0;
  // Steps past eight commas: in "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M" that
  // leaves pos at "0.9". A sentence with fewer commas has no such field.
  for (int field = 0; field < 8; ++field) {
    pos = sentence.find(',', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  const std::size_t end = sentence.find_first_of(",*", pos);
  const std::string_view text = sentence.substr(pos, end == std::string_view::npos ? end : end - pos);
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole field: an empty one or "0.9x" gives nullopt.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Halves split_at(const std::string& document, std::string_view marker) {
  const std::size_t at = document.find(marker);
  // Without the marker the whole document becomes the first half. Otherwise the first occurrence
  // splits it and is dropped: "a|b|c" at "|" gives "a" and "b|c".
  if (at == std::string::npos) return {document, ""};
  return {document.substr(0, at), document.substr(at + marker.size())};
}

}  // namespace detail

}  // namespace tervald::track
