// The picture of a flight, drawn with cairo as PNG or SVG: the ground track
// coloured by height above ground (north up, with a distance scale), and
// altitude and terrain against time below it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "track/track_row.h"
#include "track/track_source.h"

namespace tervald::track {

struct PlotRequest {
  RowRange range;
  RangeSummary summary;  // of `range`, with rows > 0
  std::string path;      // ends in .png or .svg; written only when complete
  std::uint32_t width = 1200;
  std::uint32_t height = 900;
};

// Streams the rows of the request's range from `source` and draws them.
// Fails with "could not draw {path}" over cairo's or the system's error.
Result<void> plot_flight(TrackSource& source, const PlotRequest& request);

}  // namespace tervald::track
