// A sample flight for the demonstration, the tests and the benchmarks: the
// raw byte stream a u-blox M8 in a light aircraft sends (10 Hz NAV-PVT with
// 1 Hz NMEA text), the fixes the daemon should store from it, and an SRTM3
// tile of the invented terrain around the invented airfield.
//
// Everything is deterministic: the same options give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tervald::sim {

// Aerodrome reference point (the runway's midpoint) and its elevation. The
// runway, 1000 m long, points 100/280 degrees true; the ground within a few
// hundred metres of it is flat at the field elevation.
inline constexpr double kFieldLatDeg = 47.3160;
inline constexpr double kFieldLonDeg = 8.5040;
inline constexpr int kFieldElevationM = 420;

struct FlightOptions {
  std::uint64_t seed = 1;  // route, noise and satellites; the terrain never changes
  // Wanted length from power-on to standstill after landing. The route is
  // sized to meet it to the epoch; below about 5.5 minutes it cannot shrink
  // further and the flight is longer. At most 30.
  double minutes = 6.0;
  bool ubx = true;                         // 10 Hz NAV-PVT frames
  bool nmea = true;                        // 1 Hz RMC, VTG, GGA, GSA, GSV and GLL sentences
  std::int64_t start_unix_s = 1749894060;  // power-on, UTC: 2025-06-14 09:41:00
};

enum class Protocol : std::uint8_t { Ubx, Nmea };

// One fix the daemon should store, with the values it should decode.
struct ExpectedFix {
  Protocol protocol = Protocol::Ubx;
  double t_s = 0.0;      // since power-on
  double lat_deg = 0.0;  // as sent (1e-7 degree, or 1e-5 minute in NMEA)
  double lon_deg = 0.0;
  double alt_m = 0.0;  // exactly the double the decoder makes of the sent value
  int sats = 0;
  // Height above ground over the tile this library writes: the grid post at
  // the south-west corner of the 3-arc-second cell holding the position, as
  // the daemon's terrain store reads it; 0.0 outside that tile.
  double agl_m = 0.0;
};

// What one protocol contributes to the stream.
struct ProtocolSummary {
  std::size_t messages = 0;  // NAV-PVT frames, or GGA sentences
  std::size_t fixes = 0;     // those that make a fix (fixType != 0, quality != 0)
  double min_alt_m = 0.0;    // over the fixes; 0 when there are none
  double max_alt_m = 0.0;
  double min_agl_m = 0.0;
  double max_agl_m = 0.0;
};

struct FlightSummary {
  std::size_t bytes = 0;
  double duration_s = 0.0;  // first to last epoch, plus one epoch
  ProtocolSummary ubx;
  ProtocolSummary nmea;
};

struct Flight {
  std::vector<std::uint8_t> stream;
  std::vector<ExpectedFix> fixes;  // in stream order
  FlightSummary summary;
};

// The whole flight: stream, expected fixes and their summary. Options out of
// range are clamped (minutes to 1..30).
Flight generate_flight(const FlightOptions& options);

// Only the receiver's byte stream.
std::vector<std::uint8_t> generate_stream(const FlightOptions& options);

// The SRTM3 file name of the cell holding (lat, lon), e.g. "N47E008.hgt".
std::string tile_name(double lat_deg, double lon_deg);

// Ground elevation in metres of the invented terrain at one grid post of the
// cell whose south-west corner is (cell_lat, cell_lon); row 0 is the northern
// edge, column 0 the western edge, both 0..1200.
std::int16_t terrain_post_m(int cell_lat, int cell_lon, int row, int col);

// The 2,884,802-byte big-endian .hgt image of the airfield's cell.
std::vector<std::uint8_t> airfield_tile_bytes();

// Writes the airfield's tile into `dir` (which must exist) under its cell
// name; returns the file's path. Fails with "could not write {path}" over
// the system's error.
Result<std::filesystem::path> write_airfield_tile(const std::filesystem::path& dir);

}  // namespace tervald::sim
