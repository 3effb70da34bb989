// tervald-track serve against the test server, over real HTTP: the JSON
// documents, the downloads, the tiles, and what it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/srtm_tile.h"
#include "web_support.h"

namespace tervald::test {
namespace {

using track::parse_utc;

constexpr const char* kMarkupPlane = "<img src=x onerror=alert(1)>";

MicrosUtc now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a fix at longitude 8.5 whose altitude is 500 above its agl, so the ground under every fix
// lies at 500: an agl of 100 gives an alt of 600. Fields not set here keep the defaults of FixRow.
FixRow fix(const std::string& plane, MicrosUtc t, double lat, double agl) {
  FixRow r;
  r.plane = plane;
  r.utctime = t;
  r.lat = lat;
  r.lon = 8.5;
  r.alt = 500.0 + agl;
  r.agl = agl;
  return r;
}

// The checks on status and type do not end the test. Parsing is told not to throw, so a body that
// is not JSON comes back as a discarded value.
nlohmann::json json_of(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
            "application/json");
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Each test gets a database and a terrain directory of its own. A ServeRun is local to the test
// body, so it is destroyed before these members and the server is told to stop while both still
// exist.
class ServeApi : public testing::Test {
 protected:
  TrackDbFixture fixture_{FixTimeColumn::Absent};
  TempDir dem_;
};

// Asks one running server for each bad target in turn. Besides the status, the text must name what
// was wrong, and the type must be plain text, so that a message is not rendered as markup.
TEST_F(ServeApi, RefusesBadRequestsWithAClearMessage) {
  // A single fix makes a single flight, so n=2 below is well formed but finds nothing and gives
  // 404, not 400.
  fixture_.insert({fix("D-ONE", *parse_utc("2026-07-16T10:00:00"), 47.0, 100)});
  ServeRun serve(fixture_, dem_.path().string());
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    int status;
    const char* message;
  };
  // Several cases sit just past a limit: zoom 3 has 2^3 = 8 columns, 0 to 7, so column 8 is the
  // first outside; 256 bytes is one more than a plane name may have; 2026-02-30 has the right form
  // but is no day.
  const Case cases[] = {
      {"post", "POST", "/api/live", 405, "only GET and HEAD"},
      {"delete", "DELETE", "/", 405, "only GET and HEAD"},
      {"flight number zero", "GET", "/api/flight?n=0", 400, "'n' must be a whole number from 1"},
      {"flight number text", "GET", "/api/flight?n=1%3B%20DROP", 400, "'n' must be a whole number"},
      {"flight number missing", "GET", "/api/flight", 400, "'n' is required"},
      {"no such flight", "GET", "/api/flight?n=2", 404, "no flight 2"},
      {"impossible day", "GET", "/api/flights?day=2026-02-30", 400, "'day' must be a UTC date"},
      {"day with time", "GET", "/api/flights?day=2026-07-16T10:00", 400,
       "'day' must be a UTC date"},
      {"plane too long", "GET", "/api/flights?plane=" + std::string(256, 'x'), 400,
       "longer than 255 bytes"},
      {"negative cursor", "GET", "/api/live?after=-1", 400, "'after' must be a whole number"},
      {"unknown format", "GET", "/api/download?n=1&format=pdf", 400,
       "gpx, kml, igc, geojson or csv"},
      {"zoom beyond 12", "GET", "/tiles/13/0/0.png", 400, "zoom 13 is out of range 0..12"},
      {"tile outside its zoom", "GET", "/tiles/3/8/0.png", 400, "outside zoom 3 (0..7)"},
      {"tile not numbers", "GET", "/tiles/a/b/c.png", 400, "/tiles/Z/X/Y.png"},
      {"tile path too deep", "GET", "/tiles/1/0/0/0.png", 400, "/tiles/Z/X/Y.png"},
      {"leaflet outside its files", "GET", "/leaflet/../../../etc/passwd", 404, "not found"},
      {"leaflet source map", "GET", "/leaflet/leaflet.js.map", 404, "not found"},
      {"other path", "GET", "/etc/passwd", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target goes out exactly as written. A client that tidied paths would remove the ../
    // steps before the server saw them.
    HttpReply r = http_request(serve.port(), c.target, c.method);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  // Every answer, refusals included, carries the page's policy.
  HttpReply page = serve.get("/");
  EXPECT_EQ(page.status, 200);
  // A result of 0 from rfind with start 0 means the header begins with this text; further
  // directives may follow.
  EXPECT_EQ(page.headers["content-security-policy"].rfind("default-src 'self';", 0), 0u);
  EXPECT_EQ(http_request(serve.port(), "/", "HEAD").body, "");
  // SIGTERM must lead to an orderly exit with status 0, not to death by the signal.
  EXPECT_EQ(serve.stop().status, 0);
}

// Lists without entries must be present as empty arrays: null or a missing key would not equal
// array(). The cursor last_id is then 0.
TEST_F(ServeApi, EmptyDatabaseGivesEmptyDocuments) {
  ServeRun serve(fixture_, dem_.path().string());
  const auto live = json_of(serve.get("/api/live"));
  EXPECT_EQ(live["aircraft"], nlohmann::json::array());
  EXPECT_EQ(live["trails"], nlohmann::json::array());
  EXPECT_EQ(live["status"], nlohmann::json::array());
  EXPECT_EQ(live["last_id"], 0);
  const auto flights = json_of(serve.get("/api/flights"));
  EXPECT_EQ(flights["flights"], nlohmann::json::array());
  EXPECT_EQ(serve.get("/api/flight?n=1").status, 404);
}

// A hundred clients that never finish their request hold no thread and no
// slot another client needs.
TEST_F(ServeApi, SlowClientsDoNotHoldUpOthers) {
  ServeRun serve(fixture_, dem_.path().string());
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(serve.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // This ends after the Host line. The blank line that closes a request head never comes, so the
    // server has to go on waiting.
    const std::string part = "GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // With MSG_NOSIGNAL a connection already closed by the server fails this check instead of
    // killing the test with SIGPIPE.
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    idle.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(serve.get("/api/live").status, 200);
  // Answered while all of them still wait: none was closed to make room.
  int open = 0;
  for (const int fd : idle) {
    char c = 0;
    // An open connection with nothing to read gives -1 and EAGAIN. A closed one would give 0, and
    // one that was sent an error reply would give 1. errno is read only after a negative result,
    // since success does not set it.
    if (::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 100);
}

// Three aircraft: one heard a second ago (named with markup), one 30 s ago,
// one 20 minutes ago, outside the ten minutes of the live view.
TEST_F(ServeApi, LiveDocumentCarriesAgesTrailsAndStoredTextAsData) {
  const MicrosUtc now = now_micros();
  std::vector<FixRow> rows;
  // Sixty fixes a second apart, oldest first: i = 60 is a minute old and i = 1 is one second old.
  for (int i = 60; i >= 1; --i)
    rows.push_back(fix(kMarkupPlane, now - i * 1'000'000, 47.0 + i * 1e-4, 120));
  rows.push_back(fix("D-STALE", now - 30'000'000, 46.9, 700));
  rows.push_back(fix("D-GONE", now - 1'200'000'000, 46.8, 50));
  fixture_.insert(rows);
  fixture_.db().sql().query(
      "INSERT INTO Status (dtime, status, PlaneID) VALUES (NOW(6), '<b>[GPS]</b> receiver:x', "
      "'D-STALE')");
  ServeRun serve(fixture_, dem_.path().string());

  const auto doc = json_of(serve.get("/api/live"));
  std::map<std::string, nlohmann::json> aircraft;
  for (const auto& a : doc["aircraft"]) aircraft[a["plane"]] = a;
  ASSERT_EQ(aircraft.size(), 2u) << doc.dump();
  // Checked before the lookups below, because operator[] on the map would add a null entry for a
  // missing plane.
  ASSERT_EQ(aircraft.count(kMarkupPlane), 1u) << doc.dump();
  EXPECT_FALSE(aircraft[kMarkupPlane]["stale"].get<bool>());
  EXPECT_LT(aircraft[kMarkupPlane]["age_s"].get<double>(), 10.0);
  EXPECT_TRUE(aircraft["D-STALE"]["stale"].get<bool>());
  // The 5 s allow for starting the server and answering, which happen after the test took its own
  // time.
  EXPECT_NEAR(aircraft["D-STALE"]["age_s"].get<double>(), 30.0, 5.0);
  // The server's own clock: the age is its time minus the fix's.
  EXPECT_NEAR(doc["now"].get<double>() - aircraft["D-STALE"]["time"].get<double>(),
              aircraft["D-STALE"]["age_s"].get<double>() * 1000, 1.0);
  std::size_t markup_points = 0;
  for (const auto& t : doc["trails"]) {
    if (t["plane"] == kMarkupPlane) markup_points = t["points"].size();
  }
  EXPECT_EQ(markup_points, 60u);
  ASSERT_EQ(doc["status"].size(), 1u);
  // The markup arrives as stored, not escaped: JSON carries it as data, and showing it as text is
  // left to the page.
  EXPECT_EQ(doc["status"][0]["text"], "<b>[GPS]</b> receiver:x");

  // The next poll carries only what came since its cursor.
  fixture_.insert({fix(kMarkupPlane, now_micros(), 47.2, 130)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto next = json_of(serve.get("/api/live?after=" + doc["last_id"].dump()));
  // Only the plane with a new fix has a trail now. The aircraft list is not cut by the cursor, so
  // D-STALE still appears in it.
  ASSERT_EQ(next["trails"].size(), 1u) << next.dump();
  EXPECT_EQ(next["trails"][0]["points"].size(), 1u);
  // A point is an array with the latitude at index 1.
  EXPECT_EQ(next["trails"][0]["points"][0][1], 47.2);
  EXPECT_EQ(next["aircraft"].size(), 2u);
}

// A flight from 23:58 to 00:03 UTC belongs to both days; its profile and
// its downloads hold every fix in time order.
TEST_F(ServeApi, FlightAcrossMidnightBelongsToBothDays) {
  std::vector<FixRow> rows;
  const MicrosUtc start = *parse_utc("2026-07-16T23:58:00");
  // The fixes run from 23:58:00 to 00:02:59, and i = 120 falls on midnight. The agl equals i, so a
  // point's height tells which fix it is.
  for (int i = 0; i < 300; ++i)
    rows.push_back(fix("D-NIGHT", start + i * 1'000'000, 47.0 + i * 1e-4, i));
  // Added last although it flew first, so the numbering checked below must follow start times, not
  // the order of insertion.
  rows.push_back(fix("D-DAY", *parse_utc("2026-07-16T12:00:00"), 46.0, 10));
  fixture_.insert(rows);
  ServeRun serve(fixture_, dem_.path().string());

  struct Case {
    const char* query;
    std::set<std::string> planes;
  };
  // A day matches any flight that touches it, plane names match by exact case, and both filters
  // together must hold.
  const Case cases[] = {
      {"", {"D-NIGHT", "D-DAY"}},
      {"?day=2026-07-16", {"D-NIGHT", "D-DAY"}},
      {"?day=2026-07-17", {"D-NIGHT"}},
      {"?day=2026-07-18", {}},
      {"?plane=D-DAY", {"D-DAY"}},
      {"?plane=d-day", {}},
      {"?plane=D-NIGHT&day=2026-07-17", {"D-NIGHT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto doc = json_of(serve.get(std::string("/api/flights") + c.query));
    std::set<std::string> planes;
    for (const auto& f : doc["flights"]) planes.insert(f["plane"]);
    EXPECT_EQ(planes, c.planes);
  }

  // D-DAY started first: flight 1; the night flight is flight 2.
  const auto flight = json_of(serve.get("/api/flight?n=2"));
  EXPECT_EQ(flight["plane"], "D-NIGHT");
  ASSERT_EQ(flight["points"].size(), 300u);
  // Steps of exactly 1000 ms show both the time order and that no fix is missing or doubled,
  // across midnight too.
  for (std::size_t i = 1; i < 300; ++i) {
    EXPECT_EQ(
        flight["points"][i][0].get<std::int64_t>() - flight["points"][i - 1][0].get<std::int64_t>(),
        1000);
  }
  EXPECT_EQ(flight["points"][299][4], 299.0);  // agl

  const HttpReply gpx = serve.get("/api/download?n=2&format=gpx");
  ASSERT_EQ(gpx.status, 200);
  EXPECT_EQ(gpx.headers.at("content-disposition"), "attachment; filename=\"flight-2.gpx\"");
  TempDir out;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before gpsbabel opens it.
  std::ofstream(out.file("flight.gpx")) << gpx.body;
  const auto points = read_with_gpsbabel("gpx", out.file("flight.gpx"));
  ASSERT_EQ(points.size(), 300u);
  // The last fix is start plus 299 s, so the download was not cut at midnight.
  EXPECT_EQ(points.back().time, start + 299 * 1'000'000);
}

}  // namespace
}  // namespace tervald::test
