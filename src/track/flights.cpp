/*
 * Cuts an ordered stream of points into flights, numbers them by start time, then filters and
 * prints them. FlightSplitter keeps the flights so far and the last position; finish comes after
 * the last add and hands the flights over. select_flights relies on the oldest-first order that
 * finish leaves. Numbers are given before any selection, so a flight keeps its number in a
 * filtered list.
 */
#include "track/flights.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "track/stored_text.h"

namespace tervald::track {

namespace {

constexpr double kEarthRadiusM = 6'371'008.8;  // mean radius

std::string metres(const std::optional<double>& v) {
  return v ? fmt::format("{:.0f}", *v) : "-";
}

}  // namespace

// The haversine formula. One degree of latitude gives about 111'195 m.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double dlat = (lat2 - lat1) * rad;
  const double dlon = (lon2 - lon1) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) *
                       std::sin(dlon / 2);
  // Rounding can lift the root just above 1 for opposite points, where asin would return NaN.
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(a)));
}

void FlightSplitter::add(const FlightPoint& p) {
  // Only the latest flight is compared, which is why the points must come ordered. A pause of
  // exactly the limit continues the flight.
  const bool same_flight = !flights_.empty() && flights_.back().plane == p.rxname &&
                           p.time - flights_.back().end <= gap_us_;
  if (!same_flight) {
    Flight f;
    f.plane = std::string(p.rxname);
    f.start = p.time;
    flights_.push_back(std::move(f));
  } else {
    // The leg is measured before the last position is replaced below. The stretch between two
    // flights is counted in neither.
    flights_.back().distance_m += distance_m(last_lat_, last_lon_, p.lat, p.lon);
  }
  Flight& f = flights_.back();
  f.end = p.time;
  ++f.fixes;
  // Points without a height are passed over, so the maximum stays empty when no point has one.
  if (p.alt && (!f.max_alt || *p.alt > *f.max_alt)) f.max_alt = p.alt;
  if (p.agl && (!f.max_agl || *p.agl > *f.max_agl)) f.max_agl = p.agl;
  last_lat_ = p.lat;
  last_lon_ = p.lon;
}

std::vector<Flight> FlightSplitter::finish() {
  std::vector<Flight> out = std::move(flights_);
  // A moved-from vector has no specified content; clearing it lets the splitter start over.
  flights_.clear();
  std::stable_sort(out.begin(), out.end(), [](const Flight& a, const Flight& b) {
    return a.start != b.start ? a.start < b.start : a.plane < b.plane;
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].number = static_cast<std::uint32_t>(i + 1);
  return out;
}

std::vector<Flight> select_flights(const std::vector<Flight>& all, const std::string& plane,
                                   std::optional<MicrosUtc> since) {
  std::vector<Flight> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!plane.empty() && it->plane != plane) continue;
    if (since && it->start < *since) continue;
    out.push_back(*it);
  }
  return out;
}

std::string flight_table(const std::vector<Flight>& flights) {
  using Line = std::vector<std::string>;
  // Text columns are left-aligned, numbers right-aligned.
  const std::vector<bool> right = {true, false, false, false, true, true, true, true, true};
  std::vector<Line> lines;
  lines.push_back({"#", "plane", "start (UTC)", "end (UTC)", "duration", "fixes", "max alt m",
                   "max AGL m", "distance km"});
  for (const Flight& f : flights) {
    // The duration runs from first to last fix, so a flight of one fix shows a duration of zero.
    lines.push_back({fmt::format("{}", f.number), visible_text(f.plane), table_time(f.start),
                     table_time(f.end), duration_text(f.end - f.start), fmt::format("{}", f.fixes),
                     metres(f.max_alt), metres(f.max_agl),
                     fmt::format("{:.1f}", f.distance_m / 1000.0)});
  }
  return aligned_table(lines, right);
}

}  // namespace tervald::track
