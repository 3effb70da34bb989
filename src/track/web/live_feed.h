// What the live map shows: each aircraft's newest fix and its recent trail,
// kept in memory from the rows read in id order, and the JSON document the
// page polls. Pure: rows and the clock come in, the document comes out.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "track/fleet_status.h"
#include "track/track_source.h"

namespace tervald::track::web {

// A fix older than this (by the server's clock) shows its aircraft grey.
inline constexpr std::int64_t kStaleS = 10;
// Trails keep one point per this many seconds of each aircraft.
inline constexpr std::int64_t kTrailStepS = 1;
// Aircraft kept at most; beyond it the least recently heard is dropped.
inline constexpr std::size_t kMaxLivePlanes = 1000;

class LiveFeed {
 public:
  explicit LiveFeed(std::int64_t live_s) : live_us_(live_s * 1'000'000) {}

  // Takes the next row (ids rise from call to call).
  void add(const LivePoint& p);
  // Forgets trail points and aircraft older than the window at `now`.
  void prune(MicrosUtc now);

  // The highest id taken so far; 0 before the first row.
  std::uint64_t last_id() const { return last_id_; }

  // The live document at `now`: every aircraft of the window with its newest
  // fix and age, the trail points with an id above `after` (all of them
  // when 0), and the Status rows with their ages.
  std::string document(MicrosUtc now, std::uint64_t after,
                       const std::vector<StatusRow>& status) const;

 private:
  struct TrailPoint {
    std::uint64_t id;
    MicrosUtc time;
    double lat;
    double lon;
    std::optional<double> agl;
  };
  struct Plane {
    LivePoint last;  // rxname points at `name`
    std::string name;
    std::deque<TrailPoint> trail;
  };

  std::int64_t live_us_;
  std::uint64_t last_id_ = 0;
  std::map<std::string, Plane, std::less<>> planes_;
};

}  // namespace tervald::track::web
