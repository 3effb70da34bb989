// tervald-track status against the test server: one aircraft whose daemon
// runs, one whose daemon died in a flight, one that ended its flight before
// its daemon stopped, one parked when its daemon stopped, and one not seen
// for two days; the lines, the JSON and the exit status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "track_support.h"

namespace tervald::test {
namespace {

struct Plane {
  const char* name;
  std::uint64_t status_id;
  std::string status_text;
  long status_age_s;  // how long ago its daemon last wrote the Status row
  long first_fix_age_s;
  long last_fix_age_s;  // fixes every 10 s from the first to the last
  double speed;         // ground speed of every fix, m/s
  std::uint64_t first_id;  // its fixes' ids step by 1000 from here
  // As the table shows it, the ages as patterns.
  std::string line;
  const char* state;
  long fixes_last_hour;
};

std::string status_text(const std::string& device, const std::string& plane) {
  return fmt::format("[GPS] mode:UBX, device:{}, receiver:{}, fixes:7", device, plane);
}

const std::vector<Plane>& planes() {
  static const std::vector<Plane> p = {
      {"D-DONE", 3, status_text("/dev/ttyACM0", "D-DONE"), 1200, 3390, 2400, 40.0, 1000,
       R"(D-DONE    ended     0:20:0\d   0:40:0\d        100  \[GPS\] mode:UBX, device:/dev/ttyACM0, receiver:D-DONE, fixes:7)",
       "ended", 100},
      // The text shows the escape character rather than acting on it.
      {"D-FRESH", 2, status_text("/dev/tty\x1b[31m", "D-FRESH"), 1, 1795, 5, 50.0, 300000,
       R"(D-FRESH   fresh     0:00:0\d   0:00:0\d        180  \[GPS\] mode:UBX, device:/dev/tty\\x1b\[31m, receiver:D-FRESH, fixes:7)",
       "fresh", 180},
      {"D-OLD", 6, status_text("/dev/ttyS0", "D-OLD"), 172800, 173000, 172900, 30.0, 1,
       R"(D-OLD     idle     48:00:0\d         -          0  \[GPS\] mode:UBX, device:/dev/ttyS0, receiver:D-OLD, fixes:7)",
       "idle", 0},
      {"D-PARKED", 5, status_text("/dev/ttyUSB0", "D-PARKED"), 3000, 3090, 3000, 0.0, 101000,
       R"(D-PARKED  ended     0:50:0\d   0:50:0\d         10  \[GPS\] mode:UBX, device:/dev/ttyUSB0, receiver:D-PARKED, fixes:7)",
       "ended", 10},
      {"D-STALE", 4, status_text("/dev/ttyAMA0", "D-STALE"), 300, 892, 302, 60.0, 200000,
       R"(D-STALE   STALE     0:05:0\d   0:05:0\d         60  \[GPS\] mode:UBX, device:/dev/ttyAMA0, receiver:D-STALE, fixes:7)",
       "stale", 60},
  };
  return p;
}

class FleetStatus : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The daemons' Status times are local times; here local is UTC.
    setenv("TZ", "UTC", 1);
    fixture_ = new TrackDbFixture(FixTimeColumn::Present);
    SqlClient& sql = fixture_->db().sql();
    for (const Plane& p : planes()) {
      sql.query(
          fmt::format("INSERT INTO Status (id, dtime, status, PlaneID) VALUES "
                      "({}, UTC_TIMESTAMP(6) - INTERVAL {} SECOND, {}, {})",
                      p.status_id, p.status_age_s, sql.quote(p.status_text), sql.quote(p.name)));
      // Ids grow with time, as rows are appended, but sparsely, as a
      // cluster hands them out: the fixes of the window span several of the
      // blocks the command reads.
      std::string values;
      std::uint64_t id = p.first_id;
      for (long age = p.first_fix_age_s; age >= p.last_fix_age_s; age -= 10, id += 1000) {
        if (!values.empty()) values += ",";
        values += fmt::format(
            "({0}, UTC_TIMESTAMP(6) - INTERVAL {1} SECOND, UTC_TIMESTAMP(6) - INTERVAL {1} SECOND, "
            "47.0, 8.0, 500.0, {2}, {3})",
            id, age, sql.quote(p.name), p.speed);
      }
      sql.query(
          "INSERT INTO TrackHistory (id, dtime, utctime, lat, lon, alt, rxname, speed) VALUES " +
          values);
    }
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static TrackDbFixture* fixture_;
};

TrackDbFixture* FleetStatus::fixture_ = nullptr;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(FleetStatus, LinesJsonAndExitStatusPerAircraft) {
  const ProcessResult table = fixture_->run({"status"});
  const ProcessResult json = fixture_->run({"status", "--json"});
  EXPECT_EQ(table.status, 1) << table.out << table.err;
  EXPECT_EQ(json.status, 1) << json.err;
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), planes().size() + 1) << table.out;
  EXPECT_EQ(lines[0], "plane     state  status age  last fix  fixes 1 h  status");
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["window_s"], 86400);
  EXPECT_EQ(doc["gap_s"], 120);
  ASSERT_EQ(doc["aircraft"].size(), planes().size()) << json.out;
  for (std::size_t i = 0; i < planes().size(); ++i) {
    const Plane& p = planes()[i];
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(p.line))) << lines[i + 1];
    const nlohmann::json& a = doc["aircraft"][i];
    EXPECT_EQ(a["plane"], p.name);
    EXPECT_EQ(a["state"], p.state);
    EXPECT_EQ(a["status_id"], p.status_id);
    EXPECT_EQ(a["status"], p.status_text);  // the stored text itself
    EXPECT_NEAR(a["status_age_s"].get<double>(), p.status_age_s, 5.0);
    EXPECT_EQ(a["fixes_last_hour"], p.fixes_last_hour);
    if (p.last_fix_age_s > 86400) {
      EXPECT_TRUE(a["last_fix_age_s"].is_null());
      EXPECT_TRUE(a["last_fix_time"].is_null());
    } else {
      EXPECT_NEAR(a["last_fix_age_s"].get<double>(), p.last_fix_age_s, 5.0);
    }
  }
}

// The window decides which aircraft are judged, the flight gap whether one
// ended its flight before its daemon stopped.
TEST_F(FleetStatus, ExitStatusFollowsTheWindowAndGap) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* done;   // the state of D-DONE
    const char* stale;  // the state of D-STALE
  };
  const Case cases[] = {
      {{}, 1, "ended", "stale"},
      // Its daemon died five minutes ago: outside a four-minute window.
      {{"--window", "4m"}, 0, "idle", "idle"},
      {{"--window", "86400"}, 1, "ended", "stale"},
      {{"--window", "1h", "--gap", "90"}, 1, "ended", "stale"},
      // With a gap over 20 min, D-DONE's daemon did not outlive its last
      // fix by a gap: it could have died in that flight.
      {{"--gap", "1500"}, 1, "stale", "stale"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"status", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE(name);
    const ProcessResult r = fixture_->run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["ok"], c.status == 0);
    EXPECT_EQ(doc["aircraft"][0]["state"], c.done);
    EXPECT_EQ(doc["aircraft"][4]["state"], c.stale);
  }
}

}  // namespace
}  // namespace tervald::test
