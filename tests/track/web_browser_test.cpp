// The page of tervald-track serve in headless Chromium, against a test
// database with three aircraft, two of them flying while the page is open
// and one gone quiet, over terrain tiles the test writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/srtm_tile.h"
#include "web_support.h"

namespace tervald::test {
namespace {

constexpr const char* kMarkupPlane = "<i>D-BRAVO</i>";

MicrosUtc now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Flyer {
  std::string plane;
  double lat;
  double lon;
  double dlat;  // degrees per second
  double dlon;
  double agl;
  double heading;
};

std::string row_sql(SqlClient& sql, const Flyer& f, MicrosUtc t, double seconds) {
  std::string time = "'";
  track::append_datetime6(time, t);
  time += "'";
  const double lat = f.lat + f.dlat * seconds;
  const double lon = f.lon + f.dlon * seconds;
  // Rolling ground under a constant height above it, for a profile to show.
  const double ground = 500 + 150 * std::sin(seconds / 12);
  return fmt::format("({0},{0},{1},{2},{3},{4},{5},40,{6},'ubx')", time, lat, lon, ground + f.agl,
                     sql.quote(f.plane), f.agl, f.heading);
}

constexpr const char* kInsert =
    "INSERT INTO TrackHistory (dtime, utctime, lat, lon, alt, rxname, agl, speed, heading, "
    "protocol) VALUES ";

TEST(ServePage, ShowsTheFleetLiveAndAFlightWithItsProfile) {
  TrackDbFixture fixture(FixTimeColumn::Absent);
  TempDir dem;
  ASSERT_TRUE(write_srtm3_tile(dem.path() / srtm3_tile_name(47, 8), [](int row, int col) {
    return static_cast<std::int16_t>(500 + 300 * std::sin(row / 90.0) * std::cos(col / 120.0));
  }));

  // Heights above ground of 80, 700 and 2500 m: three colours of the scale.
  const std::vector<Flyer> flyers = {
      {"D-ALPHA", 47.30, 8.40, 0.002, 0.0, 80, 0},
      {kMarkupPlane, 47.45, 8.35, 0.0, 0.003, 700, 90},
      {"D-STALE", 47.60, 8.45, 0.001, 0.001, 2500, 45},
  };
  const MicrosUtc start = now_micros() - 90'000'000;
  {
    std::string sql = kInsert;
    for (const Flyer& f : flyers) {
      // D-STALE's daemon went quiet a minute ago.
      const int seconds = f.plane == "D-STALE" ? 30 : 90;
      for (int s = 0; s < seconds; ++s) {
        if (sql.back() == ')') sql += ',';
        sql += row_sql(fixture.db().sql(), f, start + s * 1'000'000LL, s);
      }
    }
    fixture.db().sql().query(sql);
  }

  // Two aircraft keep flying while the page is open: a fix every 250 ms.
  std::atomic<bool> flying{true};
  std::thread feeder([&] {
    SqlClient sql(fixture.db().config());
    while (flying) {
      const MicrosUtc t = now_micros();
      const double seconds = static_cast<double>(t - start) / 1e6;
      sql.query(std::string(kInsert) + row_sql(sql, flyers[0], t, seconds) + "," +
                row_sql(sql, flyers[1], t, seconds));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  ServeRun serve(fixture, dem.path().string());
  const std::string artefacts = TERVALD_TEST_ARTEFACT_DIR;
  std::filesystem::create_directories(artefacts);
  const ProcessResult seen = run_process(
      {tool_path("python3"), std::string(TERVALD_SOURCE_DIR) + "/tests/track/web_browser.py",
       serve.url(), artefacts, "D-ALPHA"},
      {}, std::chrono::seconds(120));
  flying = false;
  feeder.join();
  ASSERT_EQ(seen.status, 0) << seen.err;
  const auto doc = nlohmann::json::parse(seen.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << seen.out;

  std::map<std::string, nlohmann::json> first, second;
  for (const auto& m : doc["first"]["markers"]) first[m["plane"]] = m;
  for (const auto& m : doc["second"]["markers"]) second[m["plane"]] = m;
  ASSERT_EQ(first.size(), 3u) << doc["first"].dump();
  ASSERT_EQ(second.size(), 3u) << doc["second"].dump();
  for (const Flyer& f : flyers) {
    SCOPED_TRACE(f.plane);
    ASSERT_EQ(first.count(f.plane), 1u);
    const double moved =
        std::hypot(second[f.plane]["x"].get<double>() - first[f.plane]["x"].get<double>(),
                   second[f.plane]["y"].get<double>() - first[f.plane]["y"].get<double>());
    const bool stale = f.plane == "D-STALE";
    EXPECT_EQ(second[f.plane]["stale"].get<bool>(), stale);
    if (stale) {
      EXPECT_EQ(moved, 0.0);
    } else {
      EXPECT_GT(moved, 1.0) << "did not move within 2 s";
    }
  }

  // Labels are the stored names as text: the markup makes no element.
  std::set<std::string> titles;
  for (const auto& l : doc["second"]["labels"]) {
    titles.insert(l["title"].get<std::string>());
    EXPECT_EQ(l["elements"], 2) << l.dump();
  }
  EXPECT_EQ(titles, (std::set<std::string>{"D-ALPHA", kMarkupPlane, "D-STALE"}));
  std::set<std::string> rows;
  for (const auto& r : doc["second"]["rows"]) rows.insert(r.get<std::string>());
  EXPECT_EQ(rows, titles);

  std::map<std::string, std::set<std::string>> colours;
  for (const auto& t : doc["second"]["trails"]) colours[t["plane"]].insert(t["colour"]);
  EXPECT_EQ(colours["D-ALPHA"], (std::set<std::string>{"#f46d43"}));     // 50-150 m
  EXPECT_EQ(colours[kMarkupPlane], (std::set<std::string>{"#3288bd"}));  // 600-1000 m
  EXPECT_EQ(colours["D-STALE"], (std::set<std::string>{"#2d004b"}));     // 2000 m and up
  EXPECT_GT(doc["second"]["tiles"].get<int>(), 0);

  EXPECT_GT(doc["flight"]["points"].get<int>(), 90) << doc["flight"].dump();
  EXPECT_EQ(doc["flight"]["downloads"].size(), 5u);
  EXPECT_NE(doc["flight"]["replay"].get<std::string>().find("AGL 80 m"), std::string::npos);

  // Every request stays on this machine and the page's own origin.
  std::size_t own = 0;
  for (const auto& url : doc["requests"]) {
    const std::string u = url.get<std::string>();
    if (u.rfind(serve.url(), 0) == 0) {
      ++own;
    } else {
      EXPECT_EQ(u.rfind("data:", 0), 0u) << "a request left the page's origin: " << u;
    }
  }
  EXPECT_GT(own, 5u);
  EXPECT_EQ(doc["errors"], nlohmann::json::array()) << doc["errors"].dump();
  EXPECT_TRUE(std::filesystem::exists(artefacts + "/serve-live.png"));
}

}  // namespace
}  // namespace tervald::test
