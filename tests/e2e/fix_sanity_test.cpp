// What the daemon stores and hands to NTP when a receiver sends impossible
// values with good checksums, run live against a fake receiver.
#include <signal.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.h"
#include "gps/nav_pvt_payload.h"
#include "gps/ubx.h"
#include "support/fake_receiver.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

// The {} stays in the result as a placeholder for the satellite count, which the caller fills in
// with a second format call. The position is inserted unchecked, so a case can put any text there.
std::string gga(const std::string& fields) {
  const std::string body = "GPGGA,123519," + fields + ",1,{},0.9,48.2,M,39.1,M,,";
  return body;
}

// The checksum is the XOR of every character between $ and *, as two upper-case hex digits. It is
// computed from the body as given, so an impossible position still arrives with a matching
// checksum.
std::string sentence(const std::string& body) {
  std::uint8_t x = 0;
  for (const char c : body) x ^= static_cast<std::uint8_t>(c);
  return fmt::format("${}*{:02X}\r\n", body, x);
}

// Sends every case in one stream to one daemon, then checks three outcomes of that run: the rows
// in TrackHistory, the rejection lines in the log and the NTP samples. Of the 19 cases five are
// stored, and three of those reach NTP.
TEST(FixSanity, ImpossibleValuesAreNotStoredAndNtpTakesOnlyResolvedTime) {
  constexpr int kUnit = 3;
  // A System V segment outlives the process that made it, so one left by an aborted run would
  // upset the sample count checked at the end.
  remove_shm(kUnit);
  // Each case is told apart in the table by its satellite count.
  struct Case {
    const char* name;
    // Applied after valid and numSV are set, so a case can override the time flags. It must leave
    // numSV alone, since that finds the row again.
    std::function<void(PvtWire&)> change;  // a NAV-PVT case when set
    std::string gga_position;              // otherwise a GGA case: "lat,N,lon,E"
    bool stored;
    const char* null_columns = "";         // columns stored as NULL
  };
  // UBX positions are in units of 1e-7 degrees: 950000000 is latitude 95, and 2147483647, the
  // largest 32-bit value, is 214.7483647. The smallest is written -2147483647 - 1 because
  // 2147483648 does not fit an int. GGA packs degrees and minutes together, so 5275.0000 means 52
  // degrees 75 minutes: 53.25 would be in range, but the minutes are not. The order matters too:
  // the log checks expect latitude 214.7483647 to be rejected first and -214.7483648 second.
  const Case cases[] = {
      {"resolved time", [](PvtWire&) {}, "", true},
      {"date and time valid, not fully resolved", [](PvtWire& w) { w.valid = 0x03; w.sec = 9; }, "",
       true},
      {"latitude 214.7483647", [](PvtWire& w) { w.lat = 2147483647; }, "", false},
      {"latitude -214.75", [](PvtWire& w) { w.lat = -2147483647 - 1; }, "", false},
      {"latitude 95", [](PvtWire& w) { w.lat = 950000000; }, "", false},
      {"longitude 200", [](PvtWire& w) { w.lon = 2000000000; }, "", false},
      {"hMSL +2147 km", [](PvtWire& w) { w.hMSL = 2147483647; }, "", false},
      {"hMSL -2147 km", [](PvtWire& w) { w.hMSL = -2147483647 - 1; }, "", false},
      {"fixType 255", [](PvtWire& w) { w.fixType = 255; }, "", false},
      {"time only at 0, 0 without gnssFixOK",
       [](PvtWire& w) { w.fixType = 5; w.flags = 0; w.lat = 0; w.lon = 0; w.hMSL = 0; }, "", false},
      {"speed -2147483 m/s", [](PvtWire& w) { w.gSpeed = -2147483647 - 1; w.sec = 1; }, "", true,
       "speed"},
      {"accuracy unknown", [](PvtWire& w) { w.hAcc = w.vAcc = 4294967295u; w.sec = 2; }, "", true,
       "hacc vacc"},
      {"GGA latitude 1e300", {}, "1e300,N,01322.5000,E", false},
      {"GGA latitude 99999999.0", {}, "99999999.0,N,01322.5000,E", false},
      {"GGA longitude 360", {}, "5230.7500,N,36000.0000,E", false},
      {"GGA minutes 75", {}, "5275.0000,N,01322.5000,E", false},
      {"GGA negative magnitude, S", {}, "-4718.000,S,01322.5000,E", false},
      {"GGA hemisphere X", {}, "5230.7500,X,01322.5000,E", false},
      {"GGA ordinary", {}, "5230.7500,N,01322.5000,E", true},
  };
  Bytes stream;
  long stored = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Counts from 1, so the first case has one satellite and the last, the ordinary GGA, has 19.
    const auto sats = static_cast<std::uint8_t>(i + 1);
    if (c.change) {
      PvtWire w;
      w.valid = 0x07;
      w.numSV = sats;
      c.change(w);
      const auto frame = gps::build_frame(0x01, 0x07, nav_pvt_payload(w));
      stream.insert(stream.end(), frame.begin(), frame.end());
    } else {
      // fmt::runtime is needed because the format string is put together at run time and cannot be
      // checked when compiling.
      const std::string text = sentence(fmt::format(fmt::runtime(gga(c.gga_position)), sats));
      stream.insert(stream.end(), text.begin(), text.end());
    }
    stored += c.stored ? 1 : 0;
  }

  ScratchDatabase db;
  TempDir dir;
  FakeReceiver receiver;
  ConfigOptions options;
  options.gpsdevice = receiver.slave_path();
  options.enable_shm = true;
  options.shm_unit = kUnit;
  const std::string conf = write_config(dir, db.config(), options);
  // The debug level for the ntp target brings out the line per sample that is counted below.
  Process daemon(daemon_argv({"-c", conf, "--nmea-only", "-l", "info,tervald_ng::ntp=debug"}),
                 daemon_env());
  // Sending only after NTP is set up keeps the first fix from arriving before there is a segment
  // to write to.
  ASSERT_TRUE(daemon.wait_for_output("NTP SHM refclock enabled (unit 3)", 20s)) << daemon.so_far();
  receiver.send(stream);
  // A query without a value counts as -1, which is below any expected count, so the wait goes on.
  auto rows = [&] { return std::stol(db.sql().value("SELECT COUNT(*) FROM TrackHistory").value_or("-1")); };
  ASSERT_TRUE(wait_until([&] { return rows() >= stored; }, 20s)) << daemon.so_far();
  ASSERT_TRUE(daemon.wait_for_output("fix rejected: ", 5s));
  // The wait above ends as soon as enough rows exist. The pause gives a wrongly stored fix time to
  // show up as an extra row before the exact count is checked.
  std::this_thread::sleep_for(500ms);
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const SqlRows found = db.sql().query(fmt::format(
        "SELECT protocol, lat, lon, hacc IS NULL, vacc IS NULL, speed IS NULL FROM TrackHistory "
        "WHERE sats = {}", i + 1));
    ASSERT_EQ(found.size(), c.stored ? 1u : 0u);
    if (!c.stored) continue;
    EXPECT_EQ(found[0][0], c.change ? "ubx" : "nmea");
    // 5230.7500 is 52 + 30.75 / 60 = 52.5125, the latitude both protocols share. The longitudes
    // differ: 01322.5000 is 13 + 22.5 / 60 = 13.375, against 13.425 for UBX.
    EXPECT_NEAR(std::stod(*found[0][1]), 52.5125, 1e-6);
    EXPECT_NEAR(std::stod(*found[0][2]), c.change ? 13.425 : 13.375, 1e-6);
    const std::string nulls = c.null_columns;
    if (c.change) {
      EXPECT_EQ(found[0][3], nulls.find("hacc") != std::string::npos ? "1" : "0");
      EXPECT_EQ(found[0][4], nulls.find("vacc") != std::string::npos ? "1" : "0");
      EXPECT_EQ(found[0][5], nulls.find("speed") != std::string::npos ? "1" : "0");
    }
  }
  EXPECT_EQ(rows(), stored);

  // The first rejection at once with its reason, the rest in one line.
  const auto first = lines_starting(r->out, "fix rejected: ");
  ASSERT_EQ(first.size(), 1u) << r->out;
  EXPECT_EQ(first[0].substr(31), "fix rejected: latitude 214.7483647 is beyond 90 degrees");
  // The empty prefix returns every full log line, because the summary starts with a number and
  // cannot be matched by a fixed prefix.
  const auto folded = lines_starting(r->out, "");
  const auto more = std::count_if(folded.begin(), folded.end(), [](const std::string& l) {
    return l.find("more fixes rejected within 10 s, first: latitude -214.7483648 is beyond 90 degrees") !=
           std::string::npos;
  });
  EXPECT_EQ(more, 1) << r->out;
  EXPECT_EQ(lines_starting(r->out, "fix rejected").size() + static_cast<std::size_t>(more), 2u);

  // NTP: only the stored NAV-PVT fixes with a fully resolved time.
  const auto samples = lines_starting(r->out, "NTP SHM unit 3: gps=");
  // Seconds 0, 1 and 2 come from the resolved, speed and accuracy cases. The case with valid 0x03
  // is stored but set to second 9, so a sample ending in 8009 would give it away.
  ASSERT_EQ(samples.size(), 3u) << r->out;
  EXPECT_EQ(samples[0].substr(31), "NTP SHM unit 3: gps=1709208000s+0us");
  EXPECT_EQ(samples[1].substr(31), "NTP SHM unit 3: gps=1709208001s+0us");
  EXPECT_EQ(samples[2].substr(31), "NTP SHM unit 3: gps=1709208002s+0us");
  ShmSample shm{};
  ASSERT_TRUE(read_shm(kUnit, shm));
  EXPECT_EQ(shm.count, 3);
  EXPECT_EQ(shm.clock_sec, 1709208002);
  remove_shm(kUnit);
}

}  // namespace
}  // namespace tervald::test
