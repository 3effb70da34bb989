// The state of the fleet at a glance: each aircraft's Status row and latest
// fixes, whether its daemon runs, and whether one went silent in a flight.
// Pure: rows come in, the verdict and its table or JSON come out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "track/utc_time.h"

namespace tervald::track {

// A daemon rewrites its Status row about once a second; a minute without
// one means it is gone (or cannot reach the database).
inline constexpr std::int64_t kStatusFreshS = 60;
// Below this ground speed (m/s) a fix shows the aircraft at rest.
inline constexpr double kAtRestSpeed = 0.5;

// One Status row, its plane from the PlaneID column or, when that is empty,
// the "receiver:" field of its text.
struct StatusRow {
  std::uint64_t id = 0;
  std::optional<MicrosUtc> written;  // dtime, read as local time
  std::optional<std::string> text;
  std::string plane;
};

// A plane's fixes in the window.
struct PlaneFixes {
  std::string plane;
  MicrosUtc last_fix = 0;            // newest utctime
  std::optional<double> last_speed;  // ground speed of that fix, m/s
  std::uint64_t last_hour = 0;       // fixes of the last hour
};

enum class AircraftState : std::uint8_t {
  Fresh,  // its Status row is at most a minute old
  Ended,  // not fresh, but its last flight ended before its daemon did
  Stale,  // not fresh, flew in the window, and did not end its flight: the alarm
  Idle,   // not fresh, and no fix in the window: not judged
};

struct Aircraft {
  std::string plane;
  std::optional<StatusRow> status;
  std::optional<PlaneFixes> fixes;
  AircraftState state = AircraftState::Idle;
};

// The plane named by a Status text "[GPS] mode:..., receiver:ID, fixes:N",
// or empty.
std::string plane_of_status_text(std::string_view text);

// One entry per plane of `status` (its newest row) or of `fixes`, ordered by
// plane, each judged at `now` with flight gap `gap_s`.
std::vector<Aircraft> judge_fleet(const std::vector<StatusRow>& status,
                                  const std::vector<PlaneFixes>& fixes, MicrosUtc now,
                                  std::int64_t gap_s);

// True when no aircraft is Stale.
bool fleet_ok(const std::vector<Aircraft>& fleet);

const char* state_name(AircraftState state);

// The aligned table with a header line; stored text as visible_text shows it.
std::string fleet_table(const std::vector<Aircraft>& fleet, MicrosUtc now);

// The same as one JSON document for scripts.
std::string fleet_json(const std::vector<Aircraft>& fleet, MicrosUtc now, std::int64_t window_s,
                       std::int64_t gap_s);

}  // namespace tervald::track
