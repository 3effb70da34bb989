// The daemon end to end: replays, live capture from a fake receiver, Ctrl-C,
// a database that goes away and comes back, and start-up failures.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.h"
#include "flight_sim.h"
#include "gps/ubx.h"
#include "support/fake_receiver.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

// Starts the daemon as a child process against a database of the test's own, then compares its
// exit status, log lines and stored rows with what the input should give. Runs that end by
// themselves go through run_process and are judged afterwards; tests that must act in mid-run hold
// a Process, wait for a log line that marks the state they need, then signal it and collect its
// output. What a fake receiver is to answer is set before the daemon starts, because detection
// begins at start-up. NTP shared memory lies outside the test database, so the test that uses it
// removes the segment before and after.
const std::string kData = TERVALD_TEST_DATA_DIR "/receivers/";

// Count of rows where the optional columns hold what each protocol stores.
void expect_protocol_columns(SqlClient& sql) {
  // The queries here count rows that break a rule, so an empty table passes; callers check the
  // number of rows themselves.
  EXPECT_EQ(count_rows(sql, "filename IS NOT NULL"), 0);
  // One wrong column is enough to count a row. UBX rows must carry all the accuracy and motion
  // columns and no sentence text; NMEA rows must be the exact reverse.
  EXPECT_EQ(count_rows(sql, "protocol = 'ubx' AND (raw_nmea IS NOT NULL OR hacc IS NULL OR "
                            "vacc IS NULL OR speed IS NULL OR heading IS NULL OR pdop IS NULL)"),
            0);
  EXPECT_EQ(count_rows(sql, "protocol = 'nmea' AND (raw_nmea IS NULL OR hacc IS NOT NULL OR "
                            "vacc IS NOT NULL OR speed IS NOT NULL OR heading IS NOT NULL OR "
                            "pdop IS NOT NULL)"),
            0);
  // The point holds longitude as X and latitude as Y, so swapped axes show up here even when the
  // plain lat and lon columns are right.
  EXPECT_EQ(count_rows(sql, "ABS(ST_X(latlon) - lon) > 1e-9 OR ABS(ST_Y(latlon) - lat) > 1e-9"),
            0);
  EXPECT_EQ(count_rows(sql, "rxname <> 'D-TEST'"), 0);
}

// Cuts the stream into pieces of size bytes, the last one shorter if need be: 1000 bytes at 420
// give 420, 420 and 160. An empty stream gives no blocks. The size must not be zero, or the loop
// would never advance.
std::vector<Bytes> split_blocks(const std::vector<std::uint8_t>& stream, std::size_t size) {
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + size)));
  }
  return blocks;
}

TEST(Pipeline, RealRecordingsReplayIntoRows) {
  struct Case {
    const char* file;
    long ubx_rows;
    long nmea_rows;
    std::uint32_t baud;
    const char* simdelay;
  };
  // The NMEA-only recording is paced to last about two seconds, so the
  // status row is written during it.
  const Case cases[] = {
      {"m9-nmea-only.log", 0, 61, 460800, "10"},
      // One row per epoch: the first GGA comes before any NAV-PVT, the other
      // three share their epochs with one.
      {"m8-navpvt-gga-monver.log", 7, 1, 115200, "0"},
      {"u5-nmea-no-fix.log", 0, 0, 115200, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new database for every case, so the counts below start from zero and need no allowance for
    // the case before.
    ScratchDatabase db;
    TempDir dir;
    ConfigOptions options;
    options.baud = c.baud;
    const std::string conf = write_config(dir, db.config(), options);
    const std::string sim = kData + c.file;
    const ProcessResult r = run_process(
        daemon_argv({"-c", conf, "--sim", sim, "--simdelay", c.simdelay, "--nmea-only"}),
        daemon_env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto messages = log_messages(r.out);
    // Both protocols count towards the shutdown line: the second case has 7 + 1, so it must report
    // 8 fixes.
    const long total = c.ubx_rows + c.nmea_rows;
    EXPECT_NE(std::find(messages.begin(), messages.end(), " INFO running in simulation mode (NMEA)"),
              messages.end());
    // Guards the index below, which reads the last message but one.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], " INFO simulation file complete");
    EXPECT_EQ(messages.back(), fmt::format(" INFO tervald-ng shutting down ({} fixes recorded)", total));
    EXPECT_EQ(count_rows(db.sql(), "protocol = 'ubx'"), c.ubx_rows);
    EXPECT_EQ(count_rows(db.sql(), "protocol = 'nmea'"), c.nmea_rows);
    EXPECT_EQ(count_rows(db.sql()), total);
    expect_protocol_columns(db.sql());
    // Runs shorter than ten seconds log no fix line.
    EXPECT_TRUE(lines_starting(r.out, "fix #").empty());
    // The baud rate doubles as the mark of the paced case: 460800 stands in the first entry alone.
    // The other two replay without delay, so no status row is asked of them.
    if (c.baud == 460800) {
      const SqlRows status = db.sql().query("SELECT id, status, PlaneID FROM Status");
      // Exactly one row although the status may be written several times: later writes must
      // replace the row, not add to it.
      ASSERT_EQ(status.size(), 1u);
      EXPECT_EQ(status[0][0], "2");
      const std::string prefix = "[GPS] mode:SIM, device:" + sim + ", receiver:D-TEST, fixes:";
      ASSERT_TRUE(status[0][1]);
      EXPECT_EQ(status[0][1]->substr(0, prefix.size()), prefix);
      // The status may have been written before the last fix was stored, so its count can trail
      // the total of 61 but never pass it.
      EXPECT_LE(std::stol(status[0][1]->substr(prefix.size())), total);
      EXPECT_EQ(status[0][2], "D-TEST");
    }
  }
}

TEST(Pipeline, GeneratedFlightReplayStoresTerrainAndLeavesNtpAlone) {
  constexpr int kUnit = 3;
  // A segment left by an earlier run would make the read at the end succeed and fail the test for
  // the wrong reason.
  remove_shm(kUnit);
  ScratchDatabase db;
  TempDir dir;
  const sim::Flight flight = sim::generate_flight({});
  ASSERT_TRUE(sim::write_airfield_tile(dir.path()));
  const std::string sim_path = dir.file("flight.ubx");
  // The stream object is a temporary, destroyed at the end of this statement. That flushes and
  // closes the file before the daemon opens it.
  std::ofstream(sim_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(flight.stream.data()),
             static_cast<std::streamsize>(flight.stream.size()));
  ConfigOptions options;
  options.dem_path = dir.path().string();
  // Switched on in the configuration, so that it is the replay, and not the setting, that keeps
  // NTP off.
  options.enable_shm = true;
  options.shm_unit = kUnit;
  const std::string conf = write_config(dir, db.config(), options);
  // The debug level for the NTP target lets its sample lines through. Without it, their absence
  // further down would prove nothing.
  const ProcessResult r = run_process(
      daemon_argv({"-c", conf, "--sim", sim_path, "--simdelay", "0", "-l", "info,tervald_ng::ntp=debug"}),
      daemon_env(), 240s);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ubx = static_cast<long>(flight.summary.ubx.fixes);
  // Every GGA shares its epoch with a NAV-PVT: one row per epoch.
  const long nmea = 0;
  // Keeps the comparisons below from passing on a flight with hardly any fixes.
  ASSERT_GT(ubx, 1000);
  EXPECT_EQ(count_rows(db.sql(), "protocol = 'ubx'"), ubx);
  EXPECT_EQ(count_rows(db.sql(), "protocol = 'nmea'"), nmea);
  expect_protocol_columns(db.sql());
  EXPECT_EQ(lines_starting(r.out, fmt::format("tervald-ng shutting down ({} fixes recorded)", ubx + nmea)).size(), 1u);

  // Heights above ground come from the generated tile, row for row.
  const SqlRows rows = db.sql().query(
      "SELECT lat, lon, alt, agl, sats FROM TrackHistory WHERE protocol = 'ubx' ORDER BY id");
  std::vector<sim::ExpectedFix> expected;
  for (const auto& f : flight.fixes) {
    if (f.protocol == sim::Protocol::Ubx) expected.push_back(f);
  }
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(rows.size(), expected.size());
  // Samples rows 0, 97, 194 and so on. With more than 1000 rows that is at least eleven, spread
  // over the whole flight.
  for (std::size_t i = 0; i < rows.size(); i += 97) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(std::stod(*rows[i][0]), expected[i].lat_deg, 1e-9);
    EXPECT_NEAR(std::stod(*rows[i][1]), expected[i].lon_deg, 1e-9);
    EXPECT_NEAR(std::stod(*rows[i][2]), expected[i].alt_m, 1e-9);
    EXPECT_NEAR(std::stod(*rows[i][3]), expected[i].agl_m, 1e-9);
    EXPECT_EQ(std::stoi(*rows[i][4]), expected[i].sats);
  }
  // Shows that the flight really leaves the ground; a tile ignored by the daemon could otherwise
  // go unnoticed in heights near zero.
  EXPECT_GT(flight.summary.ubx.max_agl_m, 300.0);

  // A replay's times are the past: the NTP segment is left alone.
  ShmSample shm{};
  EXPECT_FALSE(read_shm(kUnit, shm));
  EXPECT_TRUE(lines_starting(r.out, "NTP SHM unit 3: gps=").empty());
  EXPECT_TRUE(lines_starting(r.out, "NTP SHM refclock enabled").empty());
  // The replay must say once that it overrides the configured setting.
  EXPECT_EQ(lines_starting(r.out, "NTP SHM off in simulation mode").size(), 1u);
  remove_shm(kUnit);
}

TEST(Pipeline, LiveM8CaptureInUbxModeWithRecording) {
  ScratchDatabase db;
  TempDir dir;
  FakeReceiver receiver;
  receiver.answer_monver_with("PROTVER=18.00");
  receiver.answer_cfg_default(FakeReceiver::CfgReply::Ack);
  ConfigOptions options;
  options.gpsdevice = receiver.slave_path();
  const std::string conf = write_config(dir, db.config(), options);
  const std::string record = dir.file("capture.raw");
  Process daemon(daemon_argv({"-c", conf, "--record", record}), daemon_env());
  // By this line detection and configuration are over, so the flight streamed below meets the
  // capture loop and not the set-up.
  ASSERT_TRUE(daemon.wait_for_output("running in UBX binary mode", 20s)) << daemon.so_far();

  // The first status write comes about a second after the loop starts.
  std::optional<std::string> first_status;
  // The query may fail or find no row yet, and both just mean another try. What is kept is the
  // time stored in the row, so the delay of polling does not enter the timing check below.
  ASSERT_TRUE(wait_until([&] {
    const auto rows =
        db.sql().try_query("SELECT DATE_FORMAT(dtime, '%H:%i:%s.%f') FROM Status WHERE id = 2");
    if (rows && rows->size() == 1) first_status = rows->front().front();
    return first_status.has_value();
  }, 10s));

  // About twelve seconds of receiver output, so one fix log line falls due.
  const sim::Flight flight = sim::generate_flight({});
  // Sent once and not repeated, since both the row count and the recording are compared with a
  // single copy of the stream.
  receiver.stream_blocks(10ms, split_blocks(flight.stream, 420), false);
  const auto ubx = static_cast<long>(flight.summary.ubx.fixes);
  // Waits for at least the expected number, so that surplus rows end the wait too and are caught
  // by the exact count after the shutdown.
  EXPECT_TRUE(wait_until([&] { return count_rows(db.sql()) >= ubx; }, 30s)) << daemon.so_far().substr(0, 3000);
  // One more status write after the last fix.
  std::this_thread::sleep_for(1500ms);
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);

  // Configuration went out byte for byte, in order.
  const std::vector<std::string> sent_hex = {
      "b5620a0400000e34",
      "b56206242400010007" + std::string(66, '0') + "56d6",
      "b56206080600640001000100" "7a12",
      "b56206010800010700000001000018df",
      "b562060000000618",  // CFG-PRT poll: which port is this?
  };
  const auto frames = receiver.received_frames();
  // Checked before the loop, so a missing or extra frame ends the test instead of shifting the
  // comparison or running past the list.
  ASSERT_EQ(frames.size(), sent_hex.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frames arrive here split into class, id and payload, so each is built up again to compare
    // whole. Class 0a, id 04 and no payload give b562 0a04 0000 0e34: sync bytes, class and id,
    // length, checksum.
    const auto bytes = gps::build_frame(frames[i].cls, frames[i].id, frames[i].payload);
    std::string hex;
    for (const auto b : bytes) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, sent_hex[i]);
  }

  // GGA sentences were assembled and discarded: only NAV-PVT rows.
  EXPECT_EQ(count_rows(db.sql(), "protocol = 'ubx'"), ubx);
  EXPECT_EQ(count_rows(db.sql(), "protocol = 'nmea'"), 0);
  // The recording holds exactly what the capture loop read.
  const std::string recorded = read_file(record);
  const std::string streamed(flight.stream.begin(), flight.stream.end());
  // With both ends given, mismatch stops at the shorter string, so unequal lengths are no problem.
  // It serves the failure message: 900 good bytes out of 1000 report the first difference at 900.
  const auto differ = std::mismatch(recorded.begin(), recorded.end(), streamed.begin(), streamed.end());
  EXPECT_TRUE(recorded == streamed)
      << recorded.size() << " bytes recorded of " << streamed.size() << ", first difference at "
      << (differ.first - recorded.begin());

  const auto ubx_line = lines_starting(r->out, "running in UBX binary mode");
  const auto dem_line = lines_starting(r->out, "DEM tiles:");
  const auto fix_lines = lines_starting(r->out, "fix #");
  ASSERT_EQ(ubx_line.size(), 1u);
  ASSERT_EQ(dem_line.size(), 1u);
  ASSERT_FALSE(fix_lines.empty()) << r->out;
  // The DEM line stands for the start of the capture loop. The first fix line is due ten seconds
  // after it, with one millisecond of slack, and later ones keep the same distance from each
  // other.
  EXPECT_GE(stamp_ms(fix_lines[0]) - stamp_ms(dem_line[0]), 9999);
  EXPECT_NE(fix_lines[0].find("[UBX]: (N 47° "), std::string::npos) << fix_lines[0];
  for (std::size_t i = 1; i < fix_lines.size(); ++i) {
    EXPECT_GE(stamp_ms(fix_lines[i]) - stamp_ms(fix_lines[i - 1]), 9999);
  }
  ASSERT_TRUE(first_status);
  // Turns the time text into milliseconds of the day, to match stamp_ms. 01:02:03.456000 gives (1
  // * 60 + 2) * 60 + 3 = 3723 seconds, then 3723456; of the six decimals the first three are used.
  const long first = [&] {
    const std::string& t = *first_status;
    return ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(3, 2))) * 60 + std::stol(t.substr(6, 2))) * 1000 +
           std::stol(t.substr(9, 3));
  }();
  // The lower bound catches a status written at once on entering the loop, the upper one leaves
  // room for a busy machine.
  EXPECT_GE(first - stamp_ms(dem_line[0]), 950);
  EXPECT_LE(first - stamp_ms(dem_line[0]), 2500);
  // An exact count is possible here because the pause before the signal left time for a write
  // after the last fix.
  const auto status = db.sql().value("SELECT status FROM Status WHERE id = 2");
  EXPECT_EQ(status, fmt::format("[GPS] mode:UBX, device:{}, receiver:D-TEST, fixes:{}",
                                receiver.slave_path(), ubx));
}

TEST(Pipeline, CtrlCDuringDetectionLetsStartupFinish) {
  ScratchDatabase db;
  TempDir dir;
  FakeReceiver receiver;  // answers nothing
  ConfigOptions options;
  options.gpsdevice = receiver.slave_path();
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  ASSERT_TRUE(daemon.wait_for_output("detecting receiver type...", 20s)) << daemon.so_far();
  daemon.signal(SIGINT);
  // The second signal arrives while the first is still waiting to be acted on. It must not kill
  // the process, so the exit status below has to be 0.
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  const auto messages = log_messages(r->out);
  // The checks below index up to four messages back from the end.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.back(), " INFO tervald-ng shutting down (0 fixes recorded)");
  // Read from the end backwards: detection gives up, the mode is chosen, the DEM path is logged,
  // then the shutdown. The signal came during detection, so this order shows that no start-up step
  // was skipped.
  EXPECT_EQ(messages[messages.size() - 2], " INFO DEM tiles: /nonexistent-dem/");
  EXPECT_EQ(messages[messages.size() - 3], " INFO running in NMEA fallback mode");
  EXPECT_EQ(messages[messages.size() - 4], " WARN could not detect receiver type");
}

TEST(Pipeline, DatabaseOutageIsSurvivedWithoutRestart) {
  TempDir dir;
  // A server of the test's own, because it is stopped and started again below, which would break
  // other tests on a shared one.
  PrivateDbServer server((dir.path() / "db").string());
  ASSERT_TRUE(server.start());
  FakeReceiver receiver;
  receiver.answer_monver_with("PROTVER 15.00");  // old form: unknown receiver
  sim::FlightOptions nmea_only;
  nmea_only.ubx = false;
  const sim::Flight flight = sim::generate_flight(nmea_only);
  // Repeats without end, unlike the capture test above, so that fixes keep coming before, during
  // and after the outage.
  receiver.stream_blocks(20ms, split_blocks(flight.stream, 200), true);
  ConfigOptions options;
  options.gpsdevice = receiver.slave_path();
  const db::DatabaseConfig config = server.env().config();
  const std::string conf = write_config(dir, config, options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  ASSERT_TRUE(daemon.wait_for_output("running in NMEA fallback mode", 20s)) << daemon.so_far();

  auto rows = [&] {
    // A new connection for every count, since one opened before the outage would not survive it.
    // An unreachable server gives -1, which can never satisfy a wait for more than 5 rows.
    SqlClient sql(config);
    return sql.ok() ? count_rows(sql) : -1;
  };
  // Rows must be arriving before the server stops, otherwise the test would show a database that
  // never worked and not one that was lost.
  ASSERT_TRUE(wait_until([&] { return rows() > 5; }, 20s));
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(daemon.wait_for_output("ERROR database unavailable: failed to ", 20s));
  // A wait of zero is a poll: an empty result means that the process is still running.
  ASSERT_FALSE(daemon.wait(0ms)) << "capture must go on without the database";
  ASSERT_TRUE(server.start());
  // The baseline is taken after the restart, so rows from before the outage cannot satisfy the
  // wait: with 40 rows here, it needs at least 46.
  const long after_restart = rows();
  EXPECT_TRUE(wait_until([&] { return rows() > after_restart + 5; }, 30s));
  // The status row comes back too, written by the same running daemon.
  EXPECT_TRUE(wait_until([&] {
    SqlClient sql(config);
    const auto r = sql.try_query("SELECT status FROM Status WHERE id = 2");
    return r && r->size() == 1;
  }, 10s));
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  // Connection errors were logged during the outage, and none of them may carry the password.
  EXPECT_EQ(r->out.find(config.password), std::string::npos);
  // One ERROR for the whole outage, not one per fix.
  EXPECT_EQ(lines_starting(r->out, "database unavailable").size(), 1u) << r->out;
  SqlClient sql(config);
  EXPECT_EQ(count_rows(sql, "protocol <> 'nmea'"), 0);
  // The brackets are plain characters in MariaDB's LIKE, where just % and _ are wildcards. The
  // comparison yields 1 when it matches.
  EXPECT_EQ(sql.value("SELECT status LIKE '[GPS] mode:NMEA, device:%' FROM Status WHERE id = 2"), "1");
}

// A receiver that never comes back: one WARN, no ERROR and no line per
// retry, and Ctrl-C still ends the run at once.
TEST(Pipeline, UnpluggedReceiverIsRetriedQuietly) {
  ScratchDatabase db;
  TempDir dir;
  FakeReceiver receiver;
  receiver.answer_monver_with("PROTVER 15.00");
  // Behind a link that goes with the receiver, as udev's by-id links do: the
  // terminal's own number may be handed to another test's receiver next.
  const std::string link = dir.file("gps-by-id");
  std::filesystem::create_symlink(receiver.slave_path(), link);
  ConfigOptions options;
  options.gpsdevice = link;
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  ASSERT_TRUE(daemon.wait_for_output("running in NMEA fallback mode", 20s)) << daemon.so_far();
  // The link goes before the line is hung up. The other way round, a quick retry could still reach
  // the old terminal through it.
  std::filesystem::remove(link);
  receiver.hang_up();
  ASSERT_TRUE(daemon.wait_for_output("receiver lost", 10s)) << daemon.so_far();
  // Long enough for about three retries at one a second, all of which must leave no line in the
  // log.
  std::this_thread::sleep_for(3500ms);
  const auto signalled = std::chrono::steady_clock::now();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  // Tighter than the ten seconds allowed for the wait above, so a slow exit fails here even though
  // the process did end.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  const auto lost = lines_starting(r->out, "receiver lost (serial port read failed");
  // The count of one covers the retries too: a line repeated for each would make it larger.
  ASSERT_EQ(lost.size(), 1u) << r->out;
  EXPECT_NE(lost[0].find("): reopening " + link + " once a second"), std::string::npos) << lost[0];
  EXPECT_EQ(r->out.find(" ERROR "), std::string::npos) << r->out;
  EXPECT_TRUE(lines_starting(r->out, "receiver back").empty());
}

TEST(Pipeline, SigtermKeepsItsDefaultAction) {
  ScratchDatabase db;
  TempDir dir;
  const std::string conf = write_config(dir, db.config(), {});
  Process daemon(
      daemon_argv({"-c", conf, "--sim", kData + "m9-nmea-only.log", "--simdelay", "1000"}),
      daemon_env());
  ASSERT_TRUE(daemon.wait_for_output("running in simulation mode (NMEA)", 20s));
  daemon.signal(SIGTERM);
  const auto r = daemon.wait(10s);
  ASSERT_TRUE(r);
  // A process ended by a signal is reported as 128 plus the signal's number, 143 for SIGTERM. A
  // daemon that caught the signal and left in an orderly way would give its own exit status
  // instead.
  EXPECT_EQ(r->status, 128 + SIGTERM);
  EXPECT_TRUE(lines_starting(r->out, "tervald-ng shutting down").empty());
}

// The shell closes descriptor 1 and then replaces itself with the daemon, which so starts without
// it. An open takes the lowest free descriptor, so the recording could become descriptor 1 and
// collect the log lines.
TEST(Pipeline, ClosedStandardOutputIsReopenedOnDevNull) {
  ScratchDatabase db;
  TempDir dir;
  const std::string conf = write_config(dir, db.config(), {});
  const std::string record = dir.file("record.raw");
  // Log lines go to descriptor 1 whatever it is: closed, writes would fail
  // (and say so on standard error) until some file took it over.
  const ProcessResult r = run_process(
      {"/bin/sh", "-c",
       fmt::format("exec 1>&- && exec {} -c {} --sim {} --simdelay 0 --record {}", TERVALD_BINARY,
                   conf, kData + "u5-nmea-no-fix.log", record)},
      daemon_env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The replayed bytes alone: no log line found its way into the recording.
  EXPECT_TRUE(read_file(record) == read_file(kData + "u5-nmea-no-fix.log"));
}

TEST(Pipeline, UnwritableLogOutputIsReportedAndTheRunGoesOn) {
  ScratchDatabase db;
  TempDir dir;
  const std::string conf = write_config(dir, db.config(), {});
  // Every write to /dev/full fails as on a full disk. Because of exec the status is the daemon's
  // own, not that of a shell around it.
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", fmt::format("exec {} -c {} --createtables >/dev/full", TERVALD_BINARY, conf)},
      daemon_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("No space left on device (os error 28)"), std::string::npos) << r.err;
  // The table's presence shows that the work went on after the log had failed.
  EXPECT_EQ(db.sql().value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                           "DATABASE() AND table_name = 'Status'"),
            "1");
}

TEST(Pipeline, CreateTablesExitsBeforeAnyByteSource) {
  ScratchDatabase db;
  TempDir dir;
  ConfigOptions options;
  // Neither this device nor the replay file named below exists, so trying to open either would end
  // in an error. Status 0 therefore shows that the run stopped before both.
  options.gpsdevice = "/nonexistent/ttyACM9";
  const std::string conf = write_config(dir, db.config(), options);
  const ProcessResult r = run_process(
      daemon_argv({"-c", conf, "--createtables", "--sim", "/nonexistent/sim.log"}), daemon_env());
  EXPECT_EQ(r.status, 0) << r.err;
  const auto messages = log_messages(r.out);
  // The exact number matters twice: it makes the indexes below valid and rules out messages after
  // the exit line.
  ASSERT_EQ(messages.size(), 5u) << r.out;
  EXPECT_EQ(messages[2], fmt::format(" INFO connected to MariaDB {}:{}/{}", db.config().host,
                                     db.config().port, db.name()));
  EXPECT_EQ(messages[3], " INFO database tables verified");
  EXPECT_EQ(messages[4], " INFO --createtables: tables created, exiting");
  EXPECT_EQ(db.sql().value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                           "DATABASE() AND table_name IN ('TrackHistory', 'Status')"),
            "2");
}

TEST(Pipeline, LogLevelOptionWinsOverTheFile) {
  ScratchDatabase db;
  TempDir dir;
  ConfigOptions options;
  options.log_level = "warn";
  const std::string conf = write_config(dir, db.config(), options);
  const ProcessResult quiet = run_process(daemon_argv({"-c", conf, "--createtables"}), daemon_env());
  EXPECT_EQ(quiet.status, 0);
  // At warn level a run without trouble prints nothing at all, which makes the option's effect in
  // the next run plain to see.
  EXPECT_EQ(quiet.out, "");
  const ProcessResult loud =
      run_process(daemon_argv({"-c", conf, "--createtables", "-l", "debug"}), daemon_env());
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(lines_starting(loud.out, "--createtables: tables created, exiting").size(), 1u);
  // Colour codes unless NO_COLOR is set to a non-empty value, terminal or not.
  const ProcessResult coloured = run_process(daemon_argv({"-c", conf, "--createtables", "-l", "info"}),
                                             {{"NO_COLOR", ""}, {"TZ", "UTC"}});
  // The level is wrapped in the terminal codes for green and reset. NO_COLOR is present in the
  // environment but empty, which must count as not set.
  EXPECT_NE(coloured.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured.out;
}

TEST(Pipeline, StartupFailuresReportTheirChain) {
  ScratchDatabase db;
  TempDir dir;
  const std::string missing_dir = dir.file("missing");
  struct Case {
    const char* name;
    bool wrong_password;
    std::vector<std::string> args;
    std::string expected;  // whole standard error; empty: check the first line only
  };
  const Case cases[] = {
      {"missing device", false, {},
       "Error: failed to open /nonexistent/ttyACM9\n\nCaused by:\n    0: could not open serial "
       "port /nonexistent/ttyACM9\n    1: No such file or directory (os error 2)\n"},
      {"missing sim file", false, {"--sim", missing_dir + "/sim.log"},
       "Error: failed to read sim file: " + missing_dir +
           "/sim.log\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"record file in a missing directory", false,
       {"--sim", kData + "u5-nmea-no-fix.log", "--record", missing_dir + "/rec.raw"},
       "Error: failed to open record file: " + missing_dir +
           "/rec.raw\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"refused password", true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::DatabaseConfig config = db.config();
    // Changes a copy, so the scratch database keeps the right login for the other cases and its
    // own use.
    if (c.wrong_password) config.password = "pw-that-must-not-show";
    ConfigOptions options;
    // Missing in all the cases. The replay cases name another source and must fail on their own
    // file, so their expected text does not mention the device.
    options.gpsdevice = "/nonexistent/ttyACM9";
    const std::string conf = write_config(dir, config, options);
    std::vector<std::string> args = {"-c", conf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(daemon_argv(args), daemon_env());
    EXPECT_EQ(r.status, 1);
    if (!c.expected.empty()) {
      EXPECT_EQ(r.err, c.expected);
    } else {
      // Searching backwards from position 0 can match at the very start alone, so this is a prefix
      // test. The causes after it are worded by the client library and server and are not
      // compared.
      EXPECT_EQ(r.err.rfind("Error: failed to connect to MariaDB\n\nCaused by:\n", 0), 0u) << r.err;
      // In this branch the configuration holds the wrong password, and it must appear in neither
      // stream, even though it is what caused the error.
      EXPECT_EQ((r.out + r.err).find(config.password), std::string::npos);
      // The device is missing here as well, so the absence of this line shows that the database is
      // connected before the device is tried.
      EXPECT_TRUE(lines_starting(r.out, "opening").empty());
    }
  }
}

}  // namespace
}  // namespace tervald::test
