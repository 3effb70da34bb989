/*
 * Answers the page's HTTP requests, with handle choosing a route by path and each route returning
 * a finished Response, errors included. Routes that need the database borrow a connection as a
 * Lease, which goes back to the pool when the route returns unless it was marked broken. Two
 * results are shared between threads: the live feed under live_mutex_ and the flights list under
 * flights_mutex_. Both are refreshed by whichever request finds them too old, while others wait on
 * the mutex and then use the result. A flight is addressed by its 1-based place in that list, and
 * its rows are then read by plane and time span.
 */
#include "track/web/web_app.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/cli_engine.h"
#include "track/export_writer.h"
#include "track/output.h"
#include "track/track_source.h"
#include "track/web/assets.h"

namespace tervald::track::web {

namespace {

constexpr const char* kJson = "application/json";
// The live document is read from the database at most this often, however
// many pages poll it.
constexpr std::int64_t kLiveRefreshUs = 250'000;
// The flights list is read again after this long.
constexpr std::int64_t kFlightsRefreshUs = 10'000'000;
// A plane name is a VARCHAR(255).
constexpr std::size_t kMaxPlaneBytes = 255;

// Wall-clock time, as it is compared with the times stored in the database; durations are measured
// with steady_clock instead.
MicrosUtc now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Response text(unsigned status, std::string message) {
  return text_response(status, std::move(message));
}

Response json(std::string body) {
  Response r;
  r.type = kJson;
  r.body = std::move(body);
  return r;
}

// Compact output. The replace handler turns invalid UTF-8, which a plane name may hold, into
// U+FFFD; the default handler would throw instead.
std::string dump(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins the error chain into one line: a chain of "a" and "b" gives "the database could not be
// read: a; b". Every part adds a trailing semicolon, so the last one is popped.
Response server_error(const Error& e) {
  std::string message = "the database could not be read:";
  for (const std::string& m : e.chain()) message += " " + m + ";";
  message.pop_back();
  return text(503, message);
}

// A whole number parameter in lo..hi; the response for a bad one.
Result<std::uint64_t> number_param(const Request& r, const std::string& name, std::uint64_t lo,
                                   std::uint64_t hi) {
  const auto it = r.query.find(name);
  if (it == r.query.end()) return Error(fmt::format("the parameter '{}' is required", name));
  std::string reason;
  // The parser's reason is dropped, since the message below names the allowed range and covers bad
  // digits and out-of-range values alike.
  const auto v = cli::parse_u64(it->second, &reason);
  if (!v || *v < lo || *v > hi) {
    return Error(
        fmt::format("the parameter '{}' must be a whole number from {} to {}", name, lo, hi));
  }
  return *v;
}

// An unknown value becomes null rather than 0, so the key stays in the document and the page can
// tell the two apart.
nlohmann::json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Times go out in milliseconds, the unit of JavaScript dates, while Flight holds microseconds:
// 1,500,000 becomes 1500.
nlohmann::json flight_json(const Flight& f) {
  return {{"number", f.number},
          {"plane", f.plane},
          {"start", f.start / 1000},
          {"end", f.end / 1000},
          {"fixes", f.fixes},
          {"max_alt", optional_number(f.max_alt)},
          {"max_agl", optional_number(f.max_agl)},
          {"distance_km", f.distance_m / 1000.0}};
}

// "/tiles/Z/X/Y.png" into its numbers.
std::optional<std::array<int, 3>> tile_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/tiles/";
  constexpr std::string_view kSuffix = ".png";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  // The subtraction cannot wrap: the prefix ends in a slash and the suffix starts with a dot, so
  // the two cannot overlap and the path has at least 11 characters.
  path = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  std::array<int, 3> out{};
  // "/tiles/5/17/11.png" has become "5/17/11" here and gives {5, 17, 11}. The first two parts must
  // end at a slash and the last must hold none, so both "5/17" and "5/17/11/2" are refused.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto slash = path.find('/');
    const std::string_view part = i < 2 ? path.substr(0, slash) : path;
    if ((i < 2 && slash == std::string_view::npos) ||
        (i == 2 && path.find('/') != std::string_view::npos)) {
      return std::nullopt;
    }
    std::string reason;
    const auto v = cli::parse_u64(part, &reason);
    // This bound only keeps the cast to int lossless; whether the numbers fit the zoom's grid is
    // decided when the tile is rendered.
    if (!v || *v > (1u << 24)) return std::nullopt;
    out[i] = static_cast<int>(*v);
    if (i < 2) path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// Database connections for the worker threads: one per request at a time,
// kept open for the next; one that failed is dropped.
class WebApp::Sources {
 public:
  explicit Sources(db::DatabaseConfig config) : config_(std::move(config)) {}

  // Exclusive use of one connection. It refers to the pool that issued it, so it must not outlive
  // that pool.
  class Lease {
   public:
    Lease(Sources& owner, std::unique_ptr<TrackSource> source)
        : owner_(owner), source_(std::move(source)) {}
    ~Lease() {
      // A moved-from lease holds a null source_, so a connection is returned once, by the last
      // holder. After broken() it is closed here instead of being reused.
      if (source_ && !broken_) owner_.put(std::move(source_));
    }
    Lease(Lease&&) = default;
    TrackSource& operator*() { return *source_; }
    TrackSource* operator->() { return source_.get(); }
    // To be called after any failed read, before the lease goes out of scope; otherwise the failed
    // connection would serve the next request.
    void broken() { broken_ = true; }

   private:
    Sources& owner_;
    std::unique_ptr<TrackSource> source_;
    bool broken_ = false;
  };

  // Prefers the connection returned last and opens a new one only when none is idle.
  Result<Lease> get() {
    {
      // The lock covers only the idle list. Opening happens after this block, so a slow connect
      // does not stop other threads from borrowing or returning connections.
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(s));
      }
    }
    Result<TrackSource> opened = TrackSource::open(config_);
    if (!opened) return std::move(opened).error();
    return Lease(*this, std::make_unique<TrackSource>(std::move(*opened)));
  }

 private:
  void put(std::unique_ptr<TrackSource> s) {
    const std::lock_guard lock(mutex_);
    // Beyond one idle connection per worker thread, the returned one is closed as its pointer is
    // destroyed.
    if (idle_.size() < kWorkerThreads) idle_.push_back(std::move(s));
  }
  db::DatabaseConfig config_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<TrackSource>> idle_;
};

// Members are initialized in the order the class declares them, so options_ comes first. The later
// ones must read options_, because the parameter has been moved from.
WebApp::WebApp(WebOptions options)
    : options_(std::move(options)),
      sources_(std::make_unique<Sources>(options_.database)),
      grid_(options_.dem_path),
      tiles_(grid_),
      feed_(options_.live_s) {}

// Defined here because Sources is incomplete in the header, and unique_ptr needs the complete type
// to destroy it.
WebApp::~WebApp() = default;

Response WebApp::handle(const Request& request) {
  const std::string& path = request.path;
  // The page's own files are looked up first, so an asset with the same path as a route below
  // would win.
  if (const Asset* a = find_asset(path)) {
    return Response{200, std::string(a->type), std::string(a->body), nullptr, -1, {}};
  }
  if (path == "/api/live") return live(request);
  if (path == "/api/flights") return flights(request);
  if (path == "/api/flight") return flight(request);
  if (path == "/api/download") return download(request);
  if (path.starts_with("/tiles/")) return tile(request);
  // Nine is the length of "/leaflet/", so "/leaflet/images/layers.png" passes on
  // "images/layers.png".
  if (path.starts_with("/leaflet/")) return leaflet(path.substr(9));
  return text(404, "not found");
}

Response WebApp::live(const Request& request) {
  // The parameter is optional here: a request without it passes 0 on to the feed.
  std::uint64_t after = 0;
  if (request.query.count("after") != 0) {
    Result<std::uint64_t> a = number_param(request, "after", 0, UINT64_MAX);
    if (!a) return text(400, a.error().message());
    after = *a;
  }
  // Taken before the lock, so the time reported as "db" also includes waiting for another
  // request's refresh.
  const auto began = std::chrono::steady_clock::now();
  const std::lock_guard lock(live_mutex_);
  // Read after the lock is held. A request that waited for a refresh then sees a current time and
  // a fresh feed_read_at_, and skips the database.
  const MicrosUtc now = now_micros();
  if (now - feed_read_at_ >= kLiveRefreshUs) {
    Result<Sources::Lease> source = sources_->get();
    if (!source) return server_error(source.error());
    // Runs once per process, on the first successful lookup. With live_s at 600 it asks for the
    // first id of the last 600 seconds; a failure leaves the flag unset, so the next poll tries
    // again.
    if (!feed_started_) {
      Result<std::uint64_t> first = (*source)->first_id_since(now - options_.live_s * 1'000'000);
      if (!first) {
        source->broken();
        return server_error(first.error());
      }
      // Reading starts just before the window.
      feed_read_id_ = *first > 0 ? *first - 1 : 0;
      feed_started_ = true;
    }
    // Catch up in batches, but never hold the lock for long: the rest comes
    // with the next poll.
    for (int batch = 0; batch < 10; ++batch) {
      Result<TrackSource::ReadAfter> got = (*source)->read_after(
          feed_read_id_, kLiveBatchRows, [&](const LivePoint& p) { feed_.add(p); });
      if (!got) {
        source->broken();
        return server_error(got.error());
      }
      // Saved after each batch, so if a later batch fails, the next poll goes on from here rather
      // than from the start. Ten batches of 20,000 limit one poll to 200,000 rows.
      feed_read_id_ = got->last_id;
      // A short batch means the end of the table has been reached.
      if (got->rows < kLiveBatchRows) break;
    }
    feed_.prune(now);
    Result<std::vector<StatusRow>> status = (*source)->read_status();
    if (!status) {
      source->broken();
      return server_error(status.error());
    }
    status_ = std::move(*status);
    // Set only when every read succeeded; after an error the next poll reads again at once.
    feed_read_at_ = now;
  }
  const auto read = std::chrono::steady_clock::now();
  // Still under live_mutex_, because the document is built from feed_ and status_, which another
  // request could otherwise be changing.
  Response r = json(feed_.document(now, after, status_));
  // The server's own time for the document, for a benchmark or the
  // browser's network panel.
  using Ms = std::chrono::duration<double, std::milli>;
  const Ms reading = read - began;
  const Ms spent = std::chrono::steady_clock::now() - began;
  r.headers.emplace_back("Server-Timing", fmt::format("live;dur={:.2f}, db;dur={:.2f}",
                                                      spent.count(), reading.count()));
  return r;
}

// Returns a copy, so callers can work on the list without holding the mutex. The lock stays held
// during the scan, so simultaneous requests cause one scan and not several.
Result<std::vector<Flight>> WebApp::all_flights() {
  const std::lock_guard lock(flights_mutex_);
  const MicrosUtc now = now_micros();
  // Zero marks a list that was never read. An empty list that was read is reused like any other.
  if (flights_read_at_ != 0 && now - flights_read_at_ < kFlightsRefreshUs) return flights_;
  Result<Sources::Lease> source = sources_->get();
  if (!source) return std::move(source).error();
  FlightSplitter splitter(options_.gap_s);
  if (auto r = (*source)->scan_points([&](const FlightPoint& p) {
        splitter.add(p);
        return true;
      });
      !r) {
    source->broken();
    return std::move(r).error();
  }
  // The list and its time are replaced only after a complete scan; a failed one leaves both as
  // they were, and the next call scans again.
  flights_ = splitter.finish();
  flights_read_at_ = now;
  return flights_;
}

Response WebApp::flights(const Request& request) {
  std::string plane;
  if (auto it = request.query.find("plane"); it != request.query.end()) {
    if (it->second.size() > kMaxPlaneBytes)
      return text(400, "the parameter 'plane' is longer than 255 bytes");
    plane = it->second;
  }
  std::optional<MicrosUtc> day;
  if (auto it = request.query.find("day"); it != request.query.end() && !it->second.empty()) {
    // Exactly 10 characters restrict the value to a bare date, as parse_utc might also take a time
    // of day.
    day = it->second.size() == 10 ? parse_utc(it->second) : std::nullopt;
    if (!day) return text(400, "the parameter 'day' must be a UTC date YYYY-MM-DD");
  }
  Result<std::vector<Flight>> all = all_flights();
  if (!all) return server_error(all.error());
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json planes = nlohmann::json::array();
  std::vector<std::string> names;
  constexpr MicrosUtc kDayUs = 86'400'000'000;
  // Walks from the back, so the listing limit keeps the flights at the end of the list. The loop
  // goes on past the limit to collect every plane name.
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    // Collected before the filters, so the page's choice of planes does not shrink when one plane
    // or day is selected.
    names.push_back(it->plane);
    if (!plane.empty() && it->plane != plane) continue;
    // A flight belongs to every UTC day it touches.
    if (day && (it->end < *day || it->start >= *day + kDayUs)) continue;
    if (list.size() < kMaxListedFlights) list.push_back(flight_json(*it));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) planes.push_back(n);
  return json(dump(
      {{"flights", std::move(list)}, {"planes", std::move(planes)}, {"gap_s", options_.gap_s}}));
}

Response WebApp::flight(const Request& request) {
  // The lower bound of 1 keeps the index n - 1 below from wrapping.
  Result<std::uint64_t> n = number_param(request, "n", 1, UINT32_MAX);
  if (!n) return text(400, n.error().message());
  Result<std::vector<Flight>> all = all_flights();
  if (!all) return server_error(all.error());
  if (*n > all->size()) return text(404, fmt::format("no flight {}", *n));
  const Flight f = (*all)[*n - 1];
  Result<Sources::Lease> source = sources_->get();
  if (!source) return server_error(source.error());
  const RowRange range{f.plane, f.start, f.end};
  Result<RangeSummary> summary = (*source)->summarize(range);
  if (!summary) {
    source->broken();
    return server_error(summary.error());
  }
  // Rounds up: 5,000 rows give a stride of 1 and 12,000 give 3, keeping rows 0, 3, 6 and so on,
  // 4,000 in all. The minimum of 1 avoids a modulo by zero when the summary counts no rows.
  const std::uint64_t stride =
      std::max<std::uint64_t>(1, (summary->rows + kMaxFlightPoints - 1) / kMaxFlightPoints);
  nlohmann::json points = nlohmann::json::array();
  std::uint64_t i = 0;
  // The latest row that thinning skipped. It is cleared whenever a row is kept, so what remains
  // after the read is the flight's final row, and the profile ends where the flight does without a
  // duplicate point.
  std::optional<TrackRow> last;
  auto point = [](const TrackRow& r) {
    return nlohmann::json::array({r.time / 1000, r.lat, r.lon, optional_number(r.alt),
                                  optional_number(r.agl), optional_number(r.speed),
                                  optional_number(r.heading)});
  };
  Result<void> read = (*source)->read_range(range, false, [&](const TrackRow& r) {
    if (i++ % stride == 0) {
      points.push_back(point(r));
      last.reset();
    } else {
      last = r;
    }
    return true;
  });
  if (!read) {
    source->broken();
    return server_error(read.error());
  }
  if (last) points.push_back(point(*last));
  nlohmann::json doc = flight_json(f);
  doc["points"] = std::move(points);
  return json(dump(doc));
}

Response WebApp::download(const Request& request) {
  Result<std::uint64_t> n = number_param(request, "n", 1, UINT32_MAX);
  if (!n) return text(400, n.error().message());
  const auto fmt_it = request.query.find("format");
  const std::optional<Format> format =
      fmt_it == request.query.end() ? std::nullopt : parse_format(fmt_it->second);
  // A missing format and an unknown one both end here, before any database work.
  if (!format) return text(400, "the parameter 'format' must be gpx, kml, igc, geojson or csv");
  Result<std::vector<Flight>> all = all_flights();
  if (!all) return server_error(all.error());
  if (*n > all->size()) return text(404, fmt::format("no flight {}", *n));
  const Flight f = (*all)[*n - 1];
  Result<Sources::Lease> source = sources_->get();
  if (!source) return server_error(source.error());

  // The exporters write a file; it is sent from an unlinked copy.
  std::string dir = (std::filesystem::temp_directory_path() / "tervald-serve-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real folder name from here on.
  if (::mkdtemp(dir.data()) == nullptr) return text(500, "could not create a temporary folder");
  const std::string file = dir + "/flight." + std::string(format_info(*format).name);
  // Must run on every way out from here on, success included. The error_code form keeps a failed
  // removal from throwing.
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  Result<Output> out = Output::open(file);
  if (!out) {
    cleanup();
    return text(500, out.error().message());
  }
  ExportInfo info;
  info.plane = f.plane;
  info.has_fix_time = (*source)->has_fix_time();
  info.has_fix_key = (*source)->has_fix_key();
  std::unique_ptr<ExportWriter> writer;
  Result<void> read = (*source)->read_range(RowRange{f.plane, f.start, f.end},
                                            *format == Format::Csv, [&](const TrackRow& row) {
                                              // The writer is created on the first row because its
                                              // header needs that row's time in info.first. A
                                              // writer that is still null after the read therefore
                                              // means no rows came.
                                              if (!writer) {
                                                info.first = row.time;
                                                writer = make_writer(*format, info, *out);
                                                writer->begin();
                                              }
                                              writer->add(row);
                                              // Returning false ends the read once the output has
                                              // failed, instead of fetching the remaining rows for
                                              // nothing.
                                              return !out->failed();
                                            });
  Result<void> done = !read     ? std::move(read)
                      : !writer ? Result<void>(Error("the flight has no fixes"))
                                : writer->end();
  if (done) done = out->commit();
  if (!done) {
    cleanup();
    if (!read) source->broken();
    return text(500, fmt::format("the export failed: {}", done.error().message()));
  }
  Response r;
  // Opened after the commit and before the cleanup: the open descriptor keeps the data readable
  // once the name is gone, and the space is freed when it is closed.
  r.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  cleanup();
  if (r.fd < 0) return text(500, "could not read the export back");
  r.type = format_info(*format).media_type;
  // Built from the number and the format name only; the plane name, which could contain quotes,
  // stays out of the header.
  r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"flight-{}.{}\"",
                                                            *n, format_info(*format).name));
  return r;
}

Response WebApp::tile(const Request& request) {
  const auto zxy = tile_path(request.path);
  if (!zxy) return text(400, "a tile is asked for as /tiles/Z/X/Y.png with whole numbers");
  Result<std::shared_ptr<const std::string>> png = tiles_.get((*zxy)[0], (*zxy)[1], (*zxy)[2]);
  if (!png) return text(400, png.error().message());
  // The response shares ownership of the PNG, so the image stays valid even if the cache drops the
  // tile while it is being sent.
  Response r{200, "image/png", {}, *png, -1, {}};
  r.headers.emplace_back("Cache-Control", "max-age=3600");
  return r;
}

Response WebApp::leaflet(const std::string& name) {
  // Only these files, by exact name: nothing else of the folder is reachable.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFiles = {{
      {"leaflet.js", "text/javascript; charset=utf-8"},
      {"leaflet.css", "text/css; charset=utf-8"},
      {"images/layers.png", "image/png"},
      {"images/layers-2x.png", "image/png"},
      {"images/marker-icon.png", "image/png"},
      {"images/marker-icon-2x.png", "image/png"},
      {"images/marker-shadow.png", "image/png"},
  }};
  for (const auto& [file, type] : kFiles) {
    if (file != name) continue;
    Response r;
    // The path is built from the table entry and not from the request. The parts are joined
    // without a separator, so leaflet_dir must end in a slash.
    r.fd = ::open((options_.leaflet_dir + std::string(file)).c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) {
      return text(
          500, fmt::format("{}{} is missing: install libjs-leaflet", options_.leaflet_dir, file));
    }
    r.type = std::string(type);
    r.headers.emplace_back("Cache-Control", "max-age=86400");
    return r;
  }
  return text(404, "not found");
}

}  // namespace tervald::track::web
