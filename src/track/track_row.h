// One TrackHistory row as tervald-track reads it, and the selection of rows
// an export or a plot covers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "track/utc_time.h"

namespace tervald::track {

struct TrackRow {
  std::uint64_t id = 0;
  MicrosUtc time = 0;  // the fix's own time where the row has it, else utctime
  std::optional<MicrosUtc> dtime;  // local wall-clock time of the write, as stored
  std::optional<MicrosUtc> utctime;
  std::optional<MicrosUtc> fix_time;  // receiver UTC, when the column exists and is set
  double lat = 0.0;  // degrees; rows without a position are never read
  double lon = 0.0;
  std::optional<double> alt;  // metres above mean sea level
  std::optional<std::int32_t> sats;
  std::optional<std::int32_t> fixqual;
  std::optional<std::string> filename;
  std::string rxname;
  std::optional<bool> crc;
  std::optional<double> agl;  // metres above ground
  std::optional<std::string> protocol;
  std::optional<std::string> raw_nmea;
  std::optional<double> hacc;  // mm
  std::optional<double> vacc;  // mm
  std::optional<double> speed;  // m/s
  std::optional<double> heading;  // degrees
  std::optional<double> pdop;
  std::optional<std::string> latlon;  // well-known text, read for CSV only
  std::optional<std::uint64_t> fix_key;  // when the column exists
};

// One plane's rows with from <= time <= to.
struct RowRange {
  std::string plane;
  MicrosUtc from = 0;
  MicrosUtc to = 0;
};

// What a pass over a range learns before the rows are streamed.
struct RangeSummary {
  std::uint64_t rows = 0;
  MicrosUtc first = 0;
  MicrosUtc last = 0;
  double min_lat = 0, max_lat = 0;
  // The narrowest window of the longitudes: max_lon passes 180 when the
  // range crosses the antimeridian (see lon_window).
  double min_lon = 0, max_lon = 0;
  double min_alt = 0, max_alt = 0;          // NULL altitudes left out
  double min_ground = 0, max_ground = 0;    // alt - agl
  double max_agl = 0;
};

}  // namespace tervald::track
