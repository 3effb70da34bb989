// KML 2.2: one Placemark with a gx:Track at absolute altitude. The schema
// wants every <when> before the first <gx:coord>, so the coordinates wait in
// a temporary file while the times are written.
#include <pugixml.hpp>

#include <sstream>

#include "track/export_writer.h"
#include "track/stored_text.h"

namespace tervald::track {

namespace {

// Must match how pugixml prints the comment node that begin() puts into the gx:Track.
constexpr std::string_view kMarker = "<!--points-->";

// Times go straight to the output and coordinates to a temporary file, which end() copies behind
// the last time. A reader pairs them by position: the first <when> belongs to the first
// <gx:coord>, and so on.
class KmlWriter final : public ExportWriter {
 public:
  KmlWriter(const ExportInfo& info, Output& out) : info_(info), out_(out) {}

  void begin() override {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto kml = doc.append_child("kml");
    kml.append_attribute("xmlns") = "http://www.opengis.net/kml/2.2";
    kml.append_attribute("xmlns:gx") = "http://www.google.com/kml/ext/2.2";
    const std::string plane = xml_text(info_.plane);
    const std::string title = plane + " " + table_time(info_.first).substr(0, 10);
    auto document = kml.append_child("Document");
    document.append_child("name").text() = title.c_str();
    auto style = document.append_child("Style");
    style.append_attribute("id") = "track";
    auto line = style.append_child("LineStyle");
    line.append_child("color").text() = "ff0050ff";  // aabbggrr: orange-red
    line.append_child("width").text() = "3";
    auto placemark = document.append_child("Placemark");
    placemark.append_child("name").text() = plane.c_str();
    const std::string description = "from " + table_time(info_.first) + " UTC";
    placemark.append_child("description").text() = description.c_str();
    placemark.append_child("styleUrl").text() = "#track";
    auto track = placemark.append_child("gx:Track");
    track.append_child("altitudeMode").text() = "absolute";
    // The comment stands where the times and coordinates belong, after altitudeMode and inside the
    // track.
    track.append_child(pugi::node_comment).set_value("points");
    std::ostringstream text;
    doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    halves_ = detail::split_at(text.str(), kMarker);
    // Drops the marker's whole line, indent and line break included, because add() writes full
    // lines with their own eight spaces.
    halves_.before.resize(halves_.before.rfind('\n') + 1);
    halves_.after.erase(0, halves_.after.find('\n') + 1);
    out_.buf() += halves_.before;
  }

  // Each call must yield exactly one time and one coordinate. Skipping either for a row would
  // shift the pairing of those that follow.
  void add(const TrackRow& row) override {
    std::string& b = out_.buf();
    b += "        <when>";
    append_iso_millis(b, row.time);
    b += "</when>\n";
    out_.flush_if_full();
    coord_.clear();
    coord_ += "        <gx:coord>";
    // KML puts longitude before latitude, the reverse of the attribute order in the GPX writer.
    detail::append_fixed(coord_, row.lon, 8);
    coord_ += ' ';
    detail::append_fixed(coord_, row.lat, 8);
    coord_ += ' ';
    // A point without a height is written as 0.000 instead of being left out, which at absolute
    // altitude places it at sea level.
    detail::append_fixed(coord_, row.alt.value_or(0.0), 3);
    coord_ += "</gx:coord>\n";
    coords_.append(coord_);
  }

  Result<void> end() override {
    // The coordinates must come before the closing half. When the copy fails, the error is
    // returned at once and the document stays without its closing tags.
    if (auto copied = coords_.copy_to(out_); !copied) return copied;
    out_.buf() += halves_.after;
    return ok();
  }

 private:
  ExportInfo info_;
  Output& out_;
  detail::Halves halves_;
  SpillFile coords_;
  // A member rather than a local, so that its memory is reused from row to row.
  std::string coord_;
};

}  // namespace

std::unique_ptr<ExportWriter> make_kml_writer(const ExportInfo& info, Output& out) {
  return std::make_unique<KmlWriter>(info, out);
}

}  // namespace tervald::track
