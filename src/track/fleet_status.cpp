/*
 * Joins Status rows and fixes into one entry per plane, gives each entry a state, and renders the
 * result as a text table or as JSON. judge_fleet builds the vector that fleet_ok, fleet_table and
 * fleet_json read. The renderers do not judge again: a state holds for the `now` given to
 * judge_fleet, while ages are counted from the `now` given to the renderer, so both calls need the
 * same value to agree. Missing times and texts travel as empty optionals and turn into "-" or null
 * only when rendered.
 */
#include "track/fleet_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "track/stored_text.h"

namespace tervald::track {

namespace {

constexpr std::int64_t kMicros = 1'000'000;

// The tests run in order and the first that holds decides. With a gap of 120 s, a last fix at
// 12:00:00 at 30 m/s, a row written at 12:02:00 and now at 12:10:00, the row is too old and so is
// the fix, but the row outlived the fix by the full 120 s, so the plane is Ended. Written at
// 12:01:59, it would be Stale. A row time ahead of `now` gives a negative age and counts as Fresh.
AircraftState judge(const Aircraft& a, MicrosUtc now, std::int64_t gap_s) {
  const std::optional<MicrosUtc> written = a.status ? a.status->written : std::nullopt;
  if (written && now - *written <= kStatusFreshS * kMicros) return AircraftState::Fresh;
  if (!a.fixes) return AircraftState::Idle;
  const MicrosUtc last = a.fixes->last_fix;
  const std::int64_t gap = gap_s * kMicros;
  if (now - last <= gap) return AircraftState::Stale;  // fixes still arrive: a flight goes on
  // The daemon ran on for a whole gap after the last fix: the flight had
  // ended, and whatever stopped the daemon later did not cut it short.
  const bool outlived = written && *written - last >= gap;
  // An unknown speed does not count as rest, so such a plane stays Stale unless its row outlived
  // the fix.
  const bool at_rest = a.fixes->last_speed && *a.fixes->last_speed < kAtRestSpeed;
  return outlived || at_rest ? AircraftState::Ended : AircraftState::Stale;
}

// A plane without a row and a row without a time both come out empty, so callers have one case to
// handle.
std::optional<MicrosUtc> status_time(const Aircraft& a) {
  if (a.status && a.status->written) return *a.status->written;
  return std::nullopt;
}

std::optional<MicrosUtc> fix_time(const Aircraft& a) {
  if (a.fixes) return a.fixes->last_fix;
  return std::nullopt;
}

// A time from a clock ahead of this one shows as no age at all.
std::optional<std::int64_t> age_us(std::optional<MicrosUtc> t, MicrosUtc now) {
  if (!t) return std::nullopt;
  return std::max<std::int64_t>(0, now - t.value_or(now));
}

std::string age_text(std::optional<std::int64_t> age) {
  return age ? duration_text(*age) : "-";
}

nlohmann::json json_time(std::optional<MicrosUtc> t) {
  return t ? nlohmann::json(iso_millis(*t)) : nlohmann::json(nullptr);
}

nlohmann::json json_age(std::optional<std::int64_t> age) {
  // The integer division drops what is below a millisecond before the change to seconds: 1'234'567
  // us becomes 1234, then 1.234.
  return age ? nlohmann::json(static_cast<double>(*age / 1000) / 1000.0) : nlohmann::json(nullptr);
}

}  // namespace

// From "[GPS] mode:3D, receiver:ab, fixes:7" this returns "ab". The `at < 2` test comes first
// because `at - 2` would wrap around for a key at the very start.
std::string plane_of_status_text(std::string_view text) {
  constexpr std::string_view kKey = "receiver:";
  std::size_t at = text.find(kKey);
  // The key begins the text's field: after ", " (a device name may hold it).
  while (at != std::string_view::npos && (at < 2 || text.substr(at - 2, 2) != ", ")) {
    at = text.find(kKey, at + 1);
  }
  if (at == std::string_view::npos) return "";
  text.remove_prefix(at + kKey.size());
  // The last ", fixes:" ends the name, so a name holding that text itself is kept whole. When
  // there is none, `end` is npos and the rest of the text is taken.
  const std::size_t end = text.rfind(", fixes:");
  return std::string(text.substr(0, end));
}

// The map creates an entry on the first mention of a plane from either list, leaves the other side
// empty, and gives the order by plane. Should `fixes` name a plane twice, the later entry replaces
// the earlier.
std::vector<Aircraft> judge_fleet(const std::vector<StatusRow>& status,
                                  const std::vector<PlaneFixes>& fixes, MicrosUtc now,
                                  std::int64_t gap_s) {
  std::map<std::string, Aircraft> by_plane;
  for (const StatusRow& s : status) {
    if (s.plane.empty()) continue;
    Aircraft& a = by_plane[s.plane];
    a.plane = s.plane;
    // Two rows for one plane: the newest tells whether a daemon runs.
    if (!a.status || s.written.value_or(INT64_MIN) > a.status->written.value_or(INT64_MIN)) {
      a.status = s;
    }
  }
  for (const PlaneFixes& f : fixes) {
    Aircraft& a = by_plane[f.plane];
    a.plane = f.plane;
    a.fixes = f;
  }
  std::vector<Aircraft> out;
  for (auto& [plane, a] : by_plane) {
    // Judging waits until both lists are merged, since a state depends on the row and the fixes
    // together.
    a.state = judge(a, now, gap_s);
    out.push_back(std::move(a));
  }
  return out;
}

// An empty fleet is ok, and so are planes that are Ended or Idle.
bool fleet_ok(const std::vector<Aircraft>& fleet) {
  return std::none_of(fleet.begin(), fleet.end(),
                      [](const Aircraft& a) { return a.state == AircraftState::Stale; });
}

const char* state_name(AircraftState state) {
  switch (state) {
    case AircraftState::Fresh: return "fresh";
    case AircraftState::Ended: return "ended";
    case AircraftState::Stale: return "STALE";
    case AircraftState::Idle: break;
  }
  return "idle";
}

std::string fleet_table(const std::vector<Aircraft>& fleet, MicrosUtc now) {
  using Line = std::vector<std::string>;
  // Text columns are left-aligned, numbers right-aligned; the long Status
  // text goes last, where its length shifts nothing.
  const std::vector<bool> right = {false, false, true, true, true, false};
  std::vector<Line> lines;
  lines.push_back({"plane", "state", "status age", "last fix", "fixes 1 h", "status"});
  for (const Aircraft& a : fleet) {
    const auto status_at = status_time(a);
    const auto fix_at = fix_time(a);
    const auto text = a.status ? a.status->text : std::nullopt;
    lines.push_back({visible_text(a.plane), state_name(a.state), age_text(age_us(status_at, now)),
                     age_text(age_us(fix_at, now)),
                     fmt::format("{}", a.fixes ? a.fixes->last_hour : 0),
                     text ? visible_text(*text) : "-"});
  }
  return aligned_table(lines, right);
}

std::string fleet_json(const std::vector<Aircraft>& fleet, MicrosUtc now, std::int64_t window_s,
                       std::int64_t gap_s) {
  nlohmann::json aircraft = nlohmann::json::array();
  for (const Aircraft& a : fleet) {
    const auto status_at = status_time(a);
    const auto fix_at = fix_time(a);
    const auto text = a.status ? a.status->text : std::nullopt;
    std::string state = state_name(a.state);
    // The table prints "STALE" in capitals, while the JSON carries "stale". Only A to Z are
    // changed, whatever the locale.
    std::transform(state.begin(), state.end(), state.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    aircraft.push_back({
        {"plane", a.plane},
        {"state", state},
        {"status_id", a.status ? nlohmann::json(a.status->id) : nlohmann::json(nullptr)},
        {"status", text ? nlohmann::json(*text) : nlohmann::json(nullptr)},
        {"status_time", json_time(status_at)},
        {"status_age_s", json_age(age_us(status_at, now))},
        {"last_fix_time", json_time(fix_at)},
        {"last_fix_age_s", json_age(age_us(fix_at, now))},
        {"fixes_last_hour", a.fixes ? a.fixes->last_hour : 0},
    });
  }
  // `window_s` and `gap_s` are echoed, not applied, so `gap_s` must be the value judge_fleet was
  // given for the document to describe its own verdicts.
  const nlohmann::json doc = {
      {"time", iso_millis(now)},
      {"window_s", window_s},
      {"gap_s", gap_s},
      {"status_fresh_s", kStatusFreshS},
      {"ok", fleet_ok(fleet)},
      {"aircraft", aircraft},
  };
  // Stored text may hold any bytes: ill-formed UTF-8 becomes U+FFFD.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tervald::track
