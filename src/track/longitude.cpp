/*
 * Picks the narrower longitude window and shifts longitudes by whole turns.
 */
#include "track/longitude.h"

#include <cmath>

namespace tervald::track {

LonWindow lon_window(double min, double max, double min_east, double max_east) {
  if (max_east - min_east < max - min) return {min_east, max_east};
  return {min, max};
}

double unwrap_lon(double lon, double centre) {
  // -179.9 around 179.9 gives -359.8 / 360, rounded to -1, so the result is 180.1.
  return lon - 360.0 * std::round((lon - centre) / 360.0);
}

}  // namespace tervald::track
