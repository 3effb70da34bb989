// The routes of tervald-track serve: the page's own files, Leaflet from the
// system, the JSON documents read from the database, the terrain tiles and
// the downloads. Every request is answered on one of the server's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database_config.h"
#include "track/flights.h"
#include "track/web/http_server.h"
#include "track/web/live_feed.h"
#include "track/web/terrain.h"

namespace tervald::track::web {

// Where Debian's libjs-leaflet installs the map library.
inline constexpr const char* kLeafletDir = "/usr/share/javascript/leaflet/";
// A flight's profile carries at most this many points; longer flights are
// thinned evenly.
inline constexpr std::uint64_t kMaxFlightPoints = 5000;
// Flights listed at most in one document.
inline constexpr std::size_t kMaxListedFlights = 500;
// Rows read per query while the live view catches up.
inline constexpr std::uint64_t kLiveBatchRows = 20'000;

struct WebOptions {
  db::DatabaseConfig database;
  std::string dem_path;
  std::int64_t live_s = 600;
  std::int64_t gap_s = kDefaultGapS;
  std::string leaflet_dir = kLeafletDir;
};

class WebApp {
 public:
  explicit WebApp(WebOptions options);
  ~WebApp();

  // Answers one request.
  Response handle(const Request& request);

 private:
  class Sources;
  Response live(const Request& request);
  Response flights(const Request& request);
  Response flight(const Request& request);
  Response download(const Request& request);
  Response tile(const Request& request);
  Response leaflet(const std::string& name);
  Result<std::vector<Flight>> all_flights();

  WebOptions options_;
  std::unique_ptr<Sources> sources_;
  TerrainGrid grid_;
  TileCache tiles_;

  std::mutex live_mutex_;
  LiveFeed feed_;
  bool feed_started_ = false;
  std::uint64_t feed_read_id_ = 0;  // the highest id read so far
  MicrosUtc feed_read_at_ = 0;
  std::vector<StatusRow> status_;

  std::mutex flights_mutex_;
  MicrosUtc flights_read_at_ = 0;
  std::vector<Flight> flights_;
};

}  // namespace tervald::track::web
