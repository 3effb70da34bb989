// The aircraft's true motion: a route of straight legs and turns from the
// runway back to it, flown with a speed and height profile, sampled at the
// receiver's 10 Hz epochs. No measurement noise here.
#pragma once

#include <cstdint>
#include <vector>

namespace tervald::sim::detail {

inline constexpr double kEpochS = 0.1;
inline constexpr double kRunwayHeadingDeg = 100.0;
inline constexpr double kRunwayLengthM = 1000.0;
inline constexpr double kAntennaHeightM = 1.5;  // above the ground when parked

// Metres east and north of the aerodrome reference point (flat-earth
// approximation, good to centimetres over the few tens of kilometres flown).
struct Enu {
  double east_m = 0.0;
  double north_m = 0.0;
};
struct LatLon {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
};
Enu to_enu(LatLon p);
LatLon to_lat_lon(Enu p);

// Shortest distance from `p` to the runway's centreline segment.
double distance_to_runway_m(Enu p);

// The true state at one epoch.
struct TruthSample {
  double t_s = 0.0;  // since power-on
  Enu pos;
  double alt_m = 0.0;            // antenna, above mean sea level
  double speed_m_s = 0.0;        // over the ground
  double heading_deg = 0.0;      // of motion, 0..360
  double climb_m_s = 0.0;        // positive up
  double turn_rate_deg_s = 0.0;  // positive to the right
  bool acquiring = false;        // receiver still without a fix
};

// Samples from power-on to standstill after landing, one per epoch, for a
// route drawn from `seed` and sized to last about `minutes`.
std::vector<TruthSample> simulate_truth(std::uint64_t seed, double minutes);

}  // namespace tervald::sim::detail
