// Replays end to end: a recording stores what its live run stored, any byte
// stream replays in bounded memory, and Ctrl-C ends a replay at once
// wherever it waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "daemon_run.h"
#include "support/fifo_feeder.h"
#include "support/scripted_receiver.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

const std::string kData = TERVALD_TEST_DATA_DIR "/receivers/";

// Every stored column but the time stamps and the key.
std::vector<std::string> stored_rows(SqlClient& sql) {
  std::vector<std::string> out;
  for (const auto& row : sql.query(
           "SELECT CONCAT_WS('|', lat, lon, alt, sats, fixqual, rxname, crc, agl, protocol, "
           "IFNULL(raw_nmea, '-'), IFNULL(hacc, '-'), IFNULL(vacc, '-'), IFNULL(speed, '-'), "
           "IFNULL(heading, '-'), IFNULL(pdop, '-')) FROM TrackHistory ORDER BY id")) {
    out.push_back(row[0].value_or("NULL"));
  }
  return out;
}

// The live run sees a receiver reset in UBX mode, so the recording holds
// NAV-PVT epochs, a stretch of GGA only and NAV-PVT again.
TEST(Replay, RecordingStoresTheRowsOfItsLiveRun) {
  TempDir dir;
  const std::string record = dir.file("capture.raw");
  ScratchDatabase live_db;
  {
    ScriptedReceiver rx(dir.file("gps-by-id"));
    ConfigOptions options;
    options.gpsdevice = rx.link_path();
    const std::string conf = write_config(dir.file("live.conf"), live_db.config(), options);
    Process daemon(daemon_argv({"-c", conf, "--record", record}), daemon_env());
    ASSERT_TRUE(daemon.wait_for_output("running in UBX binary mode", 20s)) << daemon.so_far();
    rx.start();
    ASSERT_TRUE(wait_until([&] { return rx.sent().nav_pvt >= 20; }, 20s));
    rx.reset_to_nmea();
    ASSERT_TRUE(wait_until([&] {
      const std::string out = daemon.out_so_far();
      return out.find("running in UBX binary mode") != out.rfind("running in UBX binary mode");
    }, 30s)) << daemon.so_far();
    const std::size_t before = rx.sent().nav_pvt;
    ASSERT_TRUE(wait_until([&] { return rx.sent().nav_pvt >= before + 20; }, 20s));
    rx.stop();
    const auto sent = rx.sent();
    const long expected = static_cast<long>(sent.nav_pvt + sent.gga_uncovered);
    ASSERT_TRUE(wait_until([&] { return count_rows(live_db.sql()) >= expected; }, 20s));
    daemon.signal(SIGINT);
    const auto r = daemon.wait(20s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0);
    ASSERT_GT(sent.gga_uncovered, 0u);
  }

  ScratchDatabase replay_db;
  const std::string conf = write_config(dir.file("replay.conf"), replay_db.config(), {});
  const ProcessResult r =
      run_process(daemon_argv({"-c", conf, "--sim", record, "--simdelay", "0"}), daemon_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto live = stored_rows(live_db.sql());
  const auto replayed = stored_rows(replay_db.sql());
  EXPECT_GT(live.size(), 40u);
  EXPECT_EQ(replayed, live);
}

// /dev/zero never ends: under a 256 MB address-space limit the replay runs
// in bounded memory until Ctrl-C ends it.
TEST(Replay, EndlessDeviceInBoundedMemoryEndsOnCtrlC) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  ScratchDatabase db;
  TempDir dir;
  const std::string conf = write_config(dir, db.config(), {});
  Process daemon({"/bin/sh", "-c",
                  fmt::format("ulimit -v 262144 && exec {} -c {} --sim /dev/zero --simdelay 0",
                              TERVALD_BINARY, conf)},
                 daemon_env());
  ASSERT_TRUE(daemon.wait_for_output("simulation mode: /dev/zero (stream, 0ms delay)", 20s))
      << daemon.so_far();
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(daemon.wait(0ms)) << "the replay must still run";
  daemon.signal(SIGINT);
  const auto r = daemon.wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out << r->err;
  EXPECT_EQ(lines_starting(r->out, "tervald-ng shutting down (0 fixes recorded)").size(), 1u) << r->out;
}

// Ctrl-C wherever a replay waits: on a FIFO without a writer (for --sim),
// on a FIFO without a reader (for --record), in a pause of 2^64-1 ms.
TEST(Replay, CtrlCEndsEveryWait) {
  struct Case {
    const char* name;
    bool sim_fifo;
    bool record_fifo;
    const char* simdelay;
    const char* ready;  // a log line printed before the wait
  };
  const Case cases[] = {
      {"sim FIFO without a writer", true, false, "100", "simulation mode:"},
      {"record FIFO without a reader", false, true, "100", "simulation mode:"},
      {"endless delay", false, false, "18446744073709551615", "running in simulation mode (NMEA)"},
  };
  ScratchDatabase db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string conf = write_config(dir, db.config(), {});
    const std::string fifo = dir.file("stream.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {"-c", conf, "--simdelay", c.simdelay, "--sim",
                                     c.sim_fifo ? fifo : kData + "m9-nmea-only.log"};
    if (c.record_fifo) args.insert(args.end(), {"--record", fifo});
    Process daemon(daemon_argv(args), daemon_env());
    ASSERT_TRUE(daemon.wait_for_output(c.ready, 20s)) << daemon.so_far();
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(daemon.wait(0ms)) << daemon.so_far();
    const auto signalled = std::chrono::steady_clock::now();
    daemon.signal(SIGINT);
    const auto r = daemon.wait(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    // Well within a second even on a loaded machine; the loop itself looks
    // every 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_EQ(lines_starting(r->out, "tervald-ng shutting down (").size(), 1u) << r->out;
  }
}

// --record beside --sim keeps every byte the replay reads: a whole file, a
// FIFO to its end, and a FIFO cut short by Ctrl-C, where the bytes read
// ahead are recorded too and the rest stays in the FIFO.
TEST(Replay, RecordKeepsEveryByteTheReplayReads) {
  enum class Source : std::uint8_t { File, Fifo, FifoCtrlC };
  struct Case {
    const char* name;
    Source source;
    const char* simdelay;
  };
  const Case cases[] = {
      {"file", Source::File, "0"},
      {"FIFO to its end", Source::Fifo, "0"},
      {"FIFO cut short by Ctrl-C", Source::FifoCtrlC, "100"},
  };
  // More than one read-ahead block of the replay.
  const std::string stream = read_file(kData + "m9-nmea-only.log");
  ASSERT_GT(stream.size(), 65536u);
  ::signal(SIGPIPE, SIG_IGN);
  ScratchDatabase db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string conf = write_config(dir, db.config(), {});
    const std::string record = dir.file("copy.raw");
    std::string sim = kData + "m9-nmea-only.log";
    std::optional<FifoFeeder> feeder;
    if (c.source != Source::File) {
      sim = dir.file("stream.fifo");
      ASSERT_EQ(::mkfifo(sim.c_str(), 0600), 0);
      feeder.emplace(sim, std::vector<std::uint8_t>(stream.begin(), stream.end()),
                     c.source == Source::FifoCtrlC);
    }
    Process daemon(
        daemon_argv({"-c", conf, "--sim", sim, "--simdelay", c.simdelay, "--record", record}),
        daemon_env());
    if (c.source == Source::FifoCtrlC) {
      ASSERT_TRUE(daemon.wait_for_output("running in simulation mode", 20s)) << daemon.so_far();
      ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(record) >= 2048; }, 20s));
      daemon.signal(SIGINT);
    }
    const auto r = daemon.wait(60s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0) << r->out << r->err;
    EXPECT_EQ(lines_starting(r->out, "recording serial data to " + record).size(), 1u) << r->out;
    const std::string recorded = read_file(record);
    if (c.source != Source::FifoCtrlC) {
      EXPECT_TRUE(recorded == stream) << recorded.size() << " of " << stream.size() << " bytes";
      continue;
    }
    // What the replay did not read is still in the FIFO, whose writer holds
    // it open.
    UniqueFd rest_fd(::open(sim.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(rest_fd.valid());
    std::string rest(stream.size(), '\0');
    const ssize_t n = ::read(rest_fd.get(), rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ASSERT_LT(recorded.size(), stream.size()) << "the replay was not cut short";
    EXPECT_TRUE(recorded + rest == stream)
        << recorded.size() << " recorded, " << rest.size() << " left, of " << stream.size();
  }
}

// Recording into the file being replayed would replay the recording for
// ever: refused at start-up, the file untouched.
TEST(Replay, RecordIntoTheReplayedFileIsRefused) {
  ScratchDatabase db;
  TempDir dir;
  const std::string conf = write_config(dir, db.config(), {});
  const std::string sim = dir.file("flight.raw");
  const std::string content = read_file(kData + "m8-navpvt-gga-monver.log");
  std::ofstream(sim, std::ios::binary) << content;
  const std::string link = dir.file("link.raw");
  ASSERT_EQ(::link(sim.c_str(), link.c_str()), 0);
  for (const std::string& record : {sim, link}) {
    SCOPED_TRACE(record);
    const ProcessResult r = run_process(
        daemon_argv({"-c", conf, "--sim", sim, "--simdelay", "0", "--record", record}), daemon_env());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, fmt::format("Error: failed to open record file: {}\n\nCaused by:\n"
                                 "    it is the file --sim replays\n",
                                 record));
    EXPECT_TRUE(read_file(sim) == content);
  }
}

}  // namespace
}  // namespace tervald::test
