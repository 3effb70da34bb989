// IGC, the FAI flight-recorder format: A, H, I and B records, CRLF line
// ends, fixed widths. B records carry whole UTC seconds; the I record
// declares the TDS extension (tenths of a second) so that a 10 Hz track
// keeps its order. Times restart after midnight; readers count the days from
// the H record's date, the UTC date of the first fix.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/build_info.h"
#include "track/export_writer.h"

namespace tervald::track {

namespace {

constexpr std::size_t kMaxLine = 76;  // without CR LF

// Printable ASCII only: the format is 7-bit and a record is one line.
std::string igc_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7F) ? c : '?';
  }
  return out;
}

void record(std::string& b, std::string line) {
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  b += line;
  b += "\r\n";
}

// DDMMmmm (latitude) or DDDMMmmm (longitude) and the hemisphere letter:
// degrees, then minutes with three decimals, rounded to the nearest.
void append_angle(std::string& b, double deg, int degree_digits, char pos, char neg) {
  const auto thousandths = static_cast<std::int64_t>(std::llround(std::fabs(deg) * 60'000.0));
  const std::int64_t degrees = thousandths / 60'000;
  const std::int64_t minutes = thousandths % 60'000;
  b += fmt::format("{:0{}d}{:05d}{}", degrees, degree_digits, minutes, deg < 0 ? neg : pos);
}

// Five characters: metres, zero-padded, with a leading minus below zero.
void append_altitude(std::string& b, double metres) {
  const long m = std::clamp(std::lround(metres), -9999L, 99999L);
  b += m < 0 ? fmt::format("-{:04d}", -m) : fmt::format("{:05d}", m);
}

// 'A' for a 3D fix, 'V' for a 2D fix or none, as the B record wants it.
char validity(const TrackRow& row) {
  if (!row.alt || !row.fixqual) return 'V';
  const int q = *row.fixqual;
  if (row.protocol && *row.protocol == "ubx") return (q == 3 || q == 4) ? 'A' : 'V';
  return q >= 1 && q <= 5 ? 'A' : 'V';
}

class IgcWriter final : public ExportWriter {
 public:
  IgcWriter(const ExportInfo& info, Output& out) : info_(info), out_(out) {}

  void begin() override {
    std::string& b = out_.buf();
    const CivilTime d = civil_from_micros(info_.first);
    const std::string plane = igc_text(info_.plane);
    record(b, "AXXXTVDtervald-track");
    record(b, fmt::format("HFDTEDATE:{:02d}{:02d}{:02d},01", d.day, d.month, d.year % 100));
    record(b, "HFPLTPILOTINCHARGE:");
    record(b, "HFCM2CREW2:");
    record(b, "HFGTYGLIDERTYPE:");
    record(b, "HFGIDGLIDERID:" + plane);
    record(b, "HFDTMGPSDATUM:WGS84");
    record(b, fmt::format("HFRFWFIRMWAREVERSION:{}", build::kVersion));
    record(b, "HFRHWHARDWAREVERSION:tervald-ng");
    record(b, fmt::format("HFFTYFRTYPE:tervald-ng,tervald-track {}", build::kVersion));
    record(b, "HFGPSRECEIVER:u-blox");
    record(b, "HFPRSPRESSALTSENSOR:NIL");
    // GNSS altitude is above mean sea level (the geoid), not the ellipsoid.
    record(b, "HFALGALTGPS:GEO");
    record(b, "HFALPALTPRESSURE:NIL");
    record(b, "HFTZNTIMEZONE:0");
    record(b, "I013636TDS");
  }

  void add(const TrackRow& row) override {
    std::string& b = out_.buf();
    const CivilTime t = civil_from_micros(row.time);
    line_.clear();
    line_ += fmt::format("B{:02d}{:02d}{:02d}", t.hour, t.minute, t.second);
    append_angle(line_, row.lat, 2, 'N', 'S');
    append_angle(line_, row.lon, 3, 'E', 'W');
    line_ += validity(row);
    line_ += "00000";  // no pressure altitude
    append_altitude(line_, row.alt.value_or(0.0));
    line_ += static_cast<char>('0' + t.micros / 100'000);
    b += line_;
    b += "\r\n";
    out_.flush_if_full();
  }

  Result<void> end() override { return ok(); }

 private:
  ExportInfo info_;
  Output& out_;
  std::string line_;
};

}  // namespace

std::unique_ptr<ExportWriter> make_igc_writer(const ExportInfo& info, Output& out) {
  return std::make_unique<IgcWriter>(info, out);
}

}  // namespace tervald::track
