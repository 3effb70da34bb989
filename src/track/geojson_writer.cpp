// GeoJSON (RFC 7946), longitude first. Either a FeatureCollection with one
// Feature whose LineString holds the track and whose property coordTimes
// holds each point's time (the convention of togeojson and others), or with
// --points one Point Feature per row. nlohmann-json builds and escapes every
// object; the coordinates of the line are numbers, written directly, and its
// times wait in a temporary file until the coordinates are done.
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "track/export_writer.h"

namespace tervald::track {

namespace {

constexpr std::string_view kCoordinatesMarker = "\"@@coordinates@@\"";
constexpr std::string_view kTimesMarker = "\"@@times@@\"";

void append_position(std::string& b, const TrackRow& row) {
  b += '[';
  detail::append_exact(b, row.lon);
  b += ',';
  detail::append_exact(b, row.lat);
  if (row.alt) {
    b += ',';
    detail::append_exact(b, *row.alt);
  }
  b += ']';
}

template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

class GeoJsonWriter final : public ExportWriter {
 public:
  GeoJsonWriter(const ExportInfo& info, Output& out) : info_(info), out_(out) {}

  void begin() override {
    if (info_.points) {
      out_.buf() += "{\"type\":\"FeatureCollection\",\"features\":[\n";
      return;
    }
    // The keys come out sorted: the coordinates lead, and the geometry's
    // type, the end and the count follow them, so they can wait for the end.
    out_.buf() += skeleton(true, info_.first, 0).before;
  }

  void add(const TrackRow& row) override {
    std::string& b = out_.buf();
    if (info_.points) {
      nlohmann::json properties = {
          {"time", iso_millis(row.time)}, {"plane", row.rxname},   {"alt", or_null(row.alt)},
          {"agl", or_null(row.agl)},      {"sats", or_null(row.sats)},
          {"fixqual", or_null(row.fixqual)}, {"speed", or_null(row.speed)},
          {"heading", or_null(row.heading)}, {"protocol", or_null(row.protocol)}};
      if (count_ > 0) b += ",\n";
      b += "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":";
      append_position(b, row);
      b += "},\"properties\":";
      b += properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      b += '}';
    } else {
      // RFC 7946 wants two positions at least in a LineString; a single
      // fix becomes a Point, so the first position waits for a second.
      if (count_ == 0) {
        first_.clear();
        append_position(first_, row);
      } else {
        if (count_ == 1) {
          b += '[';
          b += first_;
        }
        b += ',';
        append_position(b, row);
      }
      time_.clear();
      if (count_ > 0) time_ += ',';
      time_ += '"';
      append_iso_millis(time_, row.time);
      time_ += '"';
      times_.append(time_);
      last_ = row.time;
    }
    ++count_;
    out_.flush_if_full();
  }

  Result<void> end() override {
    if (info_.points) {
      out_.buf() += "\n]}\n";
      return ok();
    }
    const bool line = count_ != 1;
    out_.buf() += line ? "]" : first_;
    const detail::Halves rest = detail::split_at(skeleton(line, last_, count_).after, kTimesMarker);
    out_.buf() += rest.before;
    out_.buf() += '[';
    if (auto copied = times_.copy_to(out_); !copied) return copied;
    out_.buf() += ']';
    out_.buf() += rest.after;
    out_.buf() += '\n';
    return ok();
  }

 private:
  // The collection with markers for the coordinates and the times, cut at
  // the coordinates.
  detail::Halves skeleton(bool line, MicrosUtc last, std::uint64_t fixes) const {
    const nlohmann::json feature = {
        {"type", "Feature"},
        {"geometry",
         {{"type", line ? "LineString" : "Point"}, {"coordinates", "@@coordinates@@"}}},
        {"properties",
         {{"plane", info_.plane},
          {"start", iso_millis(info_.first)},
          {"end", iso_millis(last)},
          {"fixes", fixes},
          {"source", std::string("tervald-track ") + build::kVersion},
          {"coordTimes", "@@times@@"}}}};
    const nlohmann::json collection = {{"type", "FeatureCollection"},
                                       {"features", nlohmann::json::array({feature})}};
    return detail::split_at(
        collection.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        kCoordinatesMarker);
  }

  ExportInfo info_;
  Output& out_;
  std::string first_;
  std::string time_;
  SpillFile times_;
  MicrosUtc last_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace

std::unique_ptr<ExportWriter> make_geojson_writer(const ExportInfo& info, Output& out) {
  return std::make_unique<GeoJsonWriter>(info, out);
}

}  // namespace tervald::track
