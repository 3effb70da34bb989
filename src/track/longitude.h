// Longitudes of a track that may cross the antimeridian, where they jump
// from +180° to -180° while the aircraft moves a few metres.
#pragma once

namespace tervald::track {

// The longitudes a range covers: west <= east, and east may pass 180 when
// the range crosses the antimeridian (179.9 to 180.1 for 179.9 and -179.9).
struct LonWindow {
  double west = 0.0;
  double east = 0.0;
};

// The narrower of the two windows that hold a set of longitudes: [min, max]
// as stored (-180..180), or [min_east, max_east] with each negative
// longitude counted as 360 more (0..360). Degrees.
LonWindow lon_window(double min, double max, double min_east, double max_east);

// `lon` moved by whole turns to within 180° of `centre`, so that a track's
// neighbouring points stay neighbours on a map centred there. Degrees.
double unwrap_lon(double lon, double centre);

}  // namespace tervald::track
