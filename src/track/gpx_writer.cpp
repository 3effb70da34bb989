// GPX 1.1: one trk with one trkseg. The document around the points is built
// and escaped by pugixml; each point is numbers and a time, written directly.
#include <pugixml.hpp>

#include <sstream>

#include "base/build_info.h"
#include "track/export_writer.h"
#include "track/stored_text.h"

namespace tervald::track {

namespace {

// The text pugixml prints for the comment node "points" that begin() adds. The two must change
// together, or the cut finds no marker.
constexpr std::string_view kMarker = "<!--points-->";

// The GPX fix element from the UBX fix type or the GGA quality; nothing
// where neither says.
std::string_view gpx_fix(const TrackRow& row) {
  // The same number means different things under the two protocols, so without a protocol nothing
  // can be said.
  if (!row.fixqual || !row.protocol) return {};
  const int q = *row.fixqual;
  if (*row.protocol == "ubx") {
    if (q == 2) return "2d";
    if (q == 3 || q == 4) return "3d";
    return {};
  }
  // Any protocol but "ubx" is read on the GGA scale: 3 is "pps" here but "3d" above. Quality 1
  // gives no element, as it does not tell 2D from 3D.
  if (q == 2) return "dgps";
  if (q == 3) return "pps";
  return {};
}

// begin() prints a whole document with an empty segment, writes the half before the marker and
// keeps the other half. add() puts points in between, and end() writes the kept half, so the three
// must run in that order.
class GpxWriter final : public ExportWriter {
 public:
  GpxWriter(const ExportInfo& info, Output& out) : info_(info), out_(out) {}

  void begin() override {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto gpx = doc.append_child("gpx");
    gpx.append_attribute("version") = "1.1";
    gpx.append_attribute("creator") = (std::string("tervald-track ") + build::kVersion).c_str();
    gpx.append_attribute("xmlns") = "http://www.topografix.com/GPX/1/1";
    gpx.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    gpx.append_attribute("xsi:schemaLocation") =
        "http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd";
    const std::string plane = xml_text(info_.plane);
    const std::string title = plane + " " + table_time(info_.first).substr(0, 10);
    auto metadata = gpx.append_child("metadata");
    metadata.append_child("name").text() = title.c_str();
    metadata.append_child("time").text() = iso_millis(info_.first).c_str();
    auto trk = gpx.append_child("trk");
    trk.append_child("name").text() = title.c_str();
    trk.append_child("src").text() = "tervald-ng";
    trk.append_child("trkseg").append_child(pugi::node_comment).set_value("points");
    std::ostringstream text;
    doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    halves_ = detail::split_at(text.str(), kMarker);
    // The marker's own line: its indent stays before the first point.
    const std::size_t line = halves_.before.rfind('\n');
    // Cutting at line breaks removes the marker's line entirely. The text before ends with a line
    // break and the text after starts with the line closing trkseg; add() writes the six spaces of
    // indent itself.
    halves_.before.resize(line + 1);
    halves_.after.erase(0, halves_.after.find('\n') + 1);
    out_.buf() += halves_.before;
  }

  void add(const TrackRow& row) override {
    std::string& b = out_.buf();
    b += "      <trkpt lat=\"";
    // Eight decimals of a degree are about a millimetre on the ground.
    detail::append_fixed(b, row.lat, 8);
    b += "\" lon=\"";
    detail::append_fixed(b, row.lon, 8);
    b += "\">";
    // A missing value leaves its element out rather than writing a zero. The GPX schema fixes the
    // sequence ele, time, fix, sat, hdop, pdop, so these blocks cannot be reordered.
    if (row.alt) {
      b += "<ele>";
      detail::append_fixed(b, *row.alt, 3);
      b += "</ele>";
    }
    b += "<time>";
    append_iso_millis(b, row.time);
    b += "</time>";
    if (const std::string_view fix = gpx_fix(row); !fix.empty()) {
      b += "<fix>";
      b += fix;
      b += "</fix>";
    }
    // The schema allows no negative count, so a negative one is left out.
    if (row.sats && *row.sats >= 0) {
      b += "<sat>";
      detail::append_int(b, std::int64_t{*row.sats});
      b += "</sat>";
    }
    if (row.raw_nmea) {
      // This value is read from the stored sentence, not from a column, so it appears only where
      // the row has a sentence that yields one.
      if (const auto hdop = detail::gga_hdop(*row.raw_nmea)) {
        b += "<hdop>";
        detail::append_fixed(b, *hdop, 2);
        b += "</hdop>";
      }
    }
    if (row.pdop) {
      b += "<pdop>";
      detail::append_fixed(b, *row.pdop, 2);
      b += "</pdop>";
    }
    b += "</trkpt>\n";
    out_.flush_if_full();
  }

  Result<void> end() override {
    // With no points added, the two halves still join into a well-formed document.
    out_.buf() += halves_.after;
    return ok();
  }

 private:
  ExportInfo info_;
  Output& out_;
  detail::Halves halves_;
};

}  // namespace

std::unique_ptr<ExportWriter> make_gpx_writer(const ExportInfo& info, Output& out) {
  return std::make_unique<GpxWriter>(info, out);
}

}  // namespace tervald::track
