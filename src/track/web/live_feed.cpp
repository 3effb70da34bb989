/*
 * Holds the recent state of each aircraft in a map by name and renders it as JSON. add takes rows
 * one by one, prune drops what has left the time window, and document reads the result without
 * changing it. There is no lock here, so a caller with several threads must keep add and prune
 * apart from each other and from document.
 */
#include "track/web/live_feed.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tervald::track::web {

namespace {

nlohmann::json number_or_null(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Integer division drops the rest: 1'999 microseconds give 1 millisecond.
std::int64_t millis(MicrosUtc t) {
  return t / 1000;
}

double age_s(MicrosUtc now, MicrosUtc t) {
  return static_cast<double>(now - t) / 1e6;
}

}  // namespace

void LiveFeed::add(const LivePoint& p) {
  // Raised before the row is judged, so a late row that is dropped below still counts as taken.
  last_id_ = std::max(last_id_, p.id);
  auto it = planes_.find(p.rxname);
  if (it == planes_.end()) {
    // Room is made before the insertion, so the map never grows past kMaxLivePlanes. The scan is
    // linear but runs just for a new name in a full map.
    if (planes_.size() >= kMaxLivePlanes) {
      auto oldest =
          std::min_element(planes_.begin(), planes_.end(), [](const auto& a, const auto& b) {
            return a.second.last.utctime < b.second.last.utctime;
          });
      planes_.erase(oldest);
    }
    it = planes_.emplace(std::string(p.rxname), Plane{}).first;
    it->second.name = it->first;
    // Starts the aircraft just before its first row, so that this row passes the age check below.
    it->second.last.utctime = p.utctime - 1;
  }
  Plane& plane = it->second;
  // A row from a backlog may come late with an older time: it is no newer
  // position, and a trail only grows forward.
  if (p.utctime < plane.last.utctime) return;
  plane.last = p;
  // The copy brought along a name that refers to the caller's row. It is pointed at the plane's
  // own string, which stays in place because map nodes do not move.
  plane.last.rxname = plane.name;
  // Thins the trail but not the newest fix: rows at 0.0, 0.4, 0.9 and 1.0 s leave trail points at
  // 0.0 and 1.0 s.
  if (plane.trail.empty() || p.utctime - plane.trail.back().time >= kTrailStepS * 1'000'000) {
    plane.trail.push_back({p.id, p.utctime, p.lat, p.lon, p.agl});
  }
}

// Trail times never decrease, so trimming from the front is enough. A point exactly at the
// window's start stays.
void LiveFeed::prune(MicrosUtc now) {
  const MicrosUtc start = now - live_us_;
  for (auto it = planes_.begin(); it != planes_.end();) {
    auto& trail = it->second.trail;
    while (!trail.empty() && trail.front().time < start) trail.pop_front();
    it = it->second.last.utctime < start ? planes_.erase(it) : std::next(it);
  }
}

std::string LiveFeed::document(MicrosUtc now, std::uint64_t after,
                               const std::vector<StatusRow>& status) const {
  nlohmann::json doc;
  doc["now"] = millis(now);
  doc["live_s"] = live_us_ / 1'000'000;
  doc["stale_s"] = kStaleS;
  doc["last_id"] = last_id_;
  nlohmann::json aircraft = nlohmann::json::array();
  nlohmann::json trails = nlohmann::json::array();
  const MicrosUtc start = now - live_us_;
  for (const auto& [name, plane] : planes_) {
    const LivePoint& p = plane.last;
    // The window is applied again here, so the document is right even when prune has not run for
    // this `now`.
    if (p.utctime < start) continue;
    const double age = age_s(now, p.utctime);
    aircraft.push_back({{"plane", name},
                        {"time", millis(p.utctime)},
                        {"age_s", age},
                        {"stale", age > static_cast<double>(kStaleS)},
                        {"lat", p.lat},
                        {"lon", p.lon},
                        {"alt", number_or_null(p.alt)},
                        {"agl", number_or_null(p.agl)},
                        {"speed", number_or_null(p.speed)},
                        {"heading", number_or_null(p.heading)}});
    nlohmann::json points = nlohmann::json::array();
    for (const TrailPoint& t : plane.trail) {
      // A caller that passes the last_id of its previous document gets just the trail points added
      // since; the aircraft list is not shortened by `after`.
      if (t.id <= after || t.time < start) continue;
      points.push_back({millis(t.time), t.lat, t.lon, number_or_null(t.agl)});
    }
    if (!points.empty()) trails.push_back({{"plane", name}, {"points", std::move(points)}});
  }
  doc["aircraft"] = std::move(aircraft);
  doc["trails"] = std::move(trails);
  nlohmann::json rows = nlohmann::json::array();
  for (const StatusRow& row : status) {
    rows.push_back({{"plane", row.plane},
                    {"text", row.text ? nlohmann::json(*row.text) : nlohmann::json(nullptr)},
                    {"age_s", row.written ? nlohmann::json(age_s(now, *row.written))
                                          : nlohmann::json(nullptr)}});
  }
  doc["status"] = std::move(rows);
  // Invalid UTF-8 from the database is replaced, never sent as it is.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tervald::track::web
