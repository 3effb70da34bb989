// GeoJSON (RFC 7946), longitude first. Either a FeatureCollection with one
// Feature whose LineString holds the track and whose property coordTimes
// holds each point's time (the convention of togeojson and others), or with
// --points one Point Feature per row. nlohmann-json builds and escapes every
// object; the coordinates of the line are numbers, written directly, and its
// times wait in a temporary file until the coordinates are done.
#include <nlohmann/json.hpp>

#include "build_info.h"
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

class GeoJsonWriter final : public TrackWriter {
 public:
  GeoJsonWriter(const ExportInfo& info, Output& out) : info_(info), out_(out) {}

  void begin() override {
    if (info_.points) {
      out_.buf() += "{\"type\":\"FeatureCollection\",\"features\":[\n";
      return;
    }
    // RFC 7946 wants two positions at least in a LineString.
    const bool line = info_.rows != 1;
    nlohmann::json feature = {
        {"type", "Feature"},
        {"geometry",
         {{"type", line ? "LineString" : "Point"}, {"coordinates", "@@coordinates@@"}}},
        {"properties",
         {{"plane", info_.plane},
          {"start", iso_millis(info_.first)},
          {"end", iso_millis(info_.last)},
          {"fixes", info_.rows},
          {"source", std::string("tervald-track ") + build::kVersion},
          {"coordTimes", "@@times@@"}}}};
    const nlohmann::json collection = {{"type", "FeatureCollection"},
                                       {"features", nlohmann::json::array({feature})}};
    const std::string text =
        collection.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    detail::Halves first = detail::split_at(text, kCoordinatesMarker);
    detail::Halves second = detail::split_at(first.after, kTimesMarker);
    middle_ = std::move(second.before);
    tail_ = std::move(second.after) + "\n";
    out_.buf() += first.before;
    if (line) out_.buf() += '[';
    line_ = line;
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
      if (count_ > 0) b += ',';
      append_position(b, row);
      time_.clear();
      if (count_ > 0) time_ += ',';
      time_ += '"';
      append_iso_millis(time_, row.time);
      time_ += '"';
      times_.append(time_);
    }
    ++count_;
    out_.flush_if_full();
  }

  Result<void> end() override {
    if (info_.points) {
      out_.buf() += "\n]}\n";
      return ok();
    }
    if (line_) out_.buf() += ']';
    out_.buf() += middle_;
    out_.buf() += '[';
    if (auto copied = times_.copy_to(out_); !copied) return copied;
    out_.buf() += ']';
    out_.buf() += tail_;
    return ok();
  }

 private:
  ExportInfo info_;
  Output& out_;
  std::string middle_;
  std::string tail_;
  std::string time_;
  SpillFile times_;
  std::uint64_t count_ = 0;
  bool line_ = true;
};

}  // namespace

std::unique_ptr<TrackWriter> make_geojson_writer(const ExportInfo& info, Output& out) {
  return std::make_unique<GeoJsonWriter>(info, out);
}

}  // namespace tervald::track
