// Flights: runs of one plane's rows with no gap longer than a limit. Pure:
// the rows come in, ordered by plane and time, and summaries come out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "track/track_source.h"
#include "track/utc_time.h"

namespace tervald::track {

inline constexpr std::int64_t kDefaultGapS = 120;

struct Flight {
  std::uint32_t number = 0;  // 1 for the oldest flight in the table
  std::string plane;
  MicrosUtc start = 0;
  MicrosUtc end = 0;
  std::uint64_t fixes = 0;
  std::optional<double> max_alt;  // metres above mean sea level
  std::optional<double> max_agl;  // metres above ground
  double distance_m = 0.0;        // along the track, on the sphere
};

// Great-circle distance in metres between two positions in degrees.
double distance_m(double lat1, double lon1, double lat2, double lon2);

// Cuts a stream of points, ordered by plane then time, into flights.
class FlightSplitter {
 public:
  explicit FlightSplitter(std::int64_t gap_s) : gap_us_(gap_s * 1'000'000) {}

  // Adds the next point; starts a new flight on a new plane or after a gap
  // longer than the limit.
  void add(const FlightPoint& p);

  // Every flight, numbered from 1 by start time (plane breaks a tie).
  std::vector<Flight> finish();

 private:
  std::int64_t gap_us_;
  std::vector<Flight> flights_;
  double last_lat_ = 0.0;
  double last_lon_ = 0.0;
};

// Flights of `plane` (all when empty) that start at or after `since`, newest
// first.
std::vector<Flight> select_flights(const std::vector<Flight>& all, const std::string& plane,
                                   std::optional<MicrosUtc> since);

// The plain aligned table, with a header line; plane names as visible_text
// shows them.
std::string flight_table(const std::vector<Flight>& flights);

}  // namespace tervald::track
