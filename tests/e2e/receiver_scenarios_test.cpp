// The receiver goes away, resets or falls silent while the daemon captures:
// every fix it sent becomes exactly one row, stamped when it was sent,
// without a restart; those it sent while the daemon set it up again too.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.h"
#include "support/scripted_receiver.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// A shared test machine under load may not run the daemon for a while: a
// few rows may be stamped that late. A fix kept through a set-up and stamped
// when it was handed on would be late by the whole set-up.
constexpr std::int64_t kMaxStampLagUs = 50'000;
constexpr std::int64_t kMaxLoadedLagUs = 500'000;

struct Scenario {
  const char* name;
  // Runs against the receiver and the running daemon; returns when the
  // disturbance is over and the receiver sends again.
  std::function<void(ScriptedReceiver&, Process&)> disturb;
  std::vector<std::string> expected_lines;  // each exactly once
  std::size_t set_ups;                      // "detecting receiver type..." lines
  bool one_terminal;                        // the recording is what it sent
};

// The epoch each row came from, from its latitude (see ScriptedReceiver),
// and the row's utctime, in microseconds since 1970.
std::vector<std::pair<long, std::int64_t>> row_epochs(SqlClient& sql) {
  std::vector<std::pair<long, std::int64_t>> out;
  for (const auto& row : sql.query(
           "SELECT protocol, lat, TIMESTAMPDIFF(MICROSECOND, '1970-01-01', utctime) "
           "FROM TrackHistory ORDER BY id")) {
    const double lat = std::stod(row[1].value_or("0"));
    const long epoch = row[0] == "ubx" ? std::lround(lat * 1e7) - 474'000'000
                                       : std::lround(((lat - 47.0) * 60.0 - 24.0) * 1e5);
    out.emplace_back(epoch, std::stoll(row[2].value_or("0")));
  }
  return out;
}

// The epoch of each NTP sample the daemon logged, and when it logged it, in
// milliseconds of the day.
std::vector<std::pair<long, long>> ntp_epochs(const std::string& out) {
  constexpr std::int64_t kEpochZero = 1'709'208'000;  // 2024-02-29 12:00:00 UTC
  std::vector<std::pair<long, long>> found;
  for (const auto& line : lines_starting(out, "NTP SHM unit 3: gps=")) {
    long long seconds = 0, micros = 0;
    if (std::sscanf(line.c_str() + 31, "NTP SHM unit 3: gps=%llds+%lldus", &seconds, &micros) != 2) {
      continue;
    }
    const long epoch = static_cast<long>(((seconds - kEpochZero) * 1'000'000 + micros) / 100'000);
    found.emplace_back(epoch, stamp_ms(line));
  }
  return found;
}

TEST(ReceiverScenarios, EveryFixSentBecomesOneRow) {
  const Scenario scenarios[] = {
      {"unplugged and plugged in again behind the same link",
       [](ScriptedReceiver& rx, Process& daemon) {
         rx.unplug();
         std::this_thread::sleep_for(3s);
         rx.plug();
         // It talks through the set-up of about a second. Not before the
         // port is open: a terminal would hold what a USB device drops.
         ASSERT_TRUE(daemon.wait_for_output("receiver back after", 10s)) << daemon.so_far();
         rx.start();
         ASSERT_TRUE(wait_until([&] { return occurrences(daemon.out_so_far(), "running in UBX binary mode") == 2; }, 20s))
             << daemon.so_far();
         // Detection and configuration again, byte for byte: the M8's
         // three messages first.
         const std::vector<std::string> sent_hex = {
             "b5620a0400000e34",
             "b56206242400010007" + std::string(66, '0') + "56d6",
             "b56206080600640001000100" "7a12",
             "b56206010800010700000001000018df",
             // Which port it is read through: this one answers no CFG-PRT,
             // so it stays on USB, as configured.
             "b562060000000618",
         };
         const auto frames = rx.fake().received_frames();
         ASSERT_EQ(frames.size(), sent_hex.size());
         for (std::size_t i = 0; i < frames.size(); ++i) {
           std::string hex;
           for (const auto b : gps::build_frame(frames[i].cls, frames[i].id, frames[i].payload)) {
             hex += fmt::format("{:02x}", b);
           }
           EXPECT_EQ(hex, sent_hex[i]);
         }
       },
       {"WARN receiver lost (serial port read failed", "INFO receiver back after "},
       2, false},
      {"reset to 1 Hz NMEA, then configured again",
       [](ScriptedReceiver& rx, Process& daemon) {
         rx.reset_to_nmea();
         ASSERT_TRUE(wait_until([&] { return occurrences(daemon.out_so_far(), "running in UBX binary mode") == 2; }, 30s))
             << daemon.so_far();
       },
       {"WARN no NAV-PVT from the receiver for 3 s: detecting and configuring it again"},
       2, true},
      {"silent, then talking again",
       [](ScriptedReceiver& rx, Process& daemon) {
         rx.stop();
         ASSERT_TRUE(daemon.wait_for_output("no data from the receiver for 5 s", 20s)) << daemon.so_far();
         rx.start();
         ASSERT_TRUE(daemon.wait_for_output("receiver data again after", 20s)) << daemon.so_far();
       },
       {"WARN no data from the receiver for 5 s", "INFO receiver data again after "},
       1, true},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    ScratchDatabase db;
    TempDir dir;
    ScriptedReceiver rx(dir.file("gps-by-id"));
    ConfigOptions options;
    options.gpsdevice = rx.link_path();
    options.enable_shm = true;
    options.shm_unit = 3;
    remove_shm(3);
    const std::string conf = write_config(dir, db.config(), options);
    const std::string record = dir.file("capture.raw");
    Process daemon(daemon_argv({"-c", conf, "--record", record, "-l", "info,tervald_ng::ntp=debug"}),
                   daemon_env());
    ASSERT_TRUE(daemon.wait_for_output("running in UBX binary mode", 20s)) << daemon.so_far();
    // What it sent before the capture began: the start-up's replies.
    const std::size_t before_capture = rx.fake().sent().size();
    // Each set-up again then takes four slow replies, over a dozen epochs.
    rx.set_reply_delay(300ms);
    rx.start();
    ASSERT_TRUE(wait_until([&] { return count_rows(db.sql()) >= 30; }, 20s)) << daemon.so_far();

    sc.disturb(rx, daemon);
    if (::testing::Test::HasFatalFailure()) return;
    // Four more seconds of the receiver as configured.
    const std::size_t before = rx.sent().nav_pvt;
    ASSERT_TRUE(wait_until([&] { return rx.sent().nav_pvt >= before + 40; }, 20s));
    rx.stop();
    std::this_thread::sleep_for(500ms);
    const auto sent = rx.sent();
    const long expected = static_cast<long>(sent.nav_pvt + sent.gga_uncovered);
    EXPECT_TRUE(wait_until([&] { return count_rows(db.sql()) >= expected; }, 20s));
    daemon.signal(SIGINT);
    const auto r = daemon.wait(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);

    EXPECT_EQ(count_rows(db.sql(), "protocol = 'ubx'"), static_cast<long>(sent.nav_pvt));
    EXPECT_EQ(count_rows(db.sql(), "protocol = 'nmea'"), static_cast<long>(sent.gga_uncovered));
    // In the order sent, each stamped when it was sent.
    const auto times = rx.epoch_times();
    const auto rows = row_epochs(db.sql());
    long previous = -1;
    std::size_t late = 0;
    for (const auto& [epoch, utc_us] : rows) {
      ASSERT_GT(epoch, previous);
      ASSERT_LT(static_cast<std::size_t>(epoch), times.size());
      previous = epoch;
      const std::int64_t lag = utc_us - times[static_cast<std::size_t>(epoch)];
      EXPECT_GT(lag, -kMaxStampLagUs) << "epoch " << epoch;
      EXPECT_LT(lag, kMaxLoadedLagUs) << "epoch " << epoch;
      if (lag > kMaxStampLagUs) ++late;
    }
    EXPECT_LE(late * 100, rows.size()) << late << " of " << rows.size() << " rows stamped late";
    // NTP is handed a time only as it arrives: never one that waited
    // through a set-up.
    const auto samples = ntp_epochs(r->out);
    EXPECT_GT(samples.size(), sent.nav_pvt / 2);
    constexpr long kDayMs = 86'400'000;
    std::size_t stale = 0;
    for (const auto& [epoch, logged_ms] : samples) {
      ASSERT_GE(epoch, 0);
      ASSERT_LT(static_cast<std::size_t>(epoch), times.size());
      const long sent_ms = static_cast<long>(times[static_cast<std::size_t>(epoch)] / 1000 % kDayMs);
      const long lag_ms = (logged_ms - sent_ms + kDayMs) % kDayMs;
      EXPECT_LT(lag_ms, 2000) << "epoch " << epoch;
      if (lag_ms >= kMaxLoadedLagUs / 1000) ++stale;
    }
    EXPECT_LE(stale * 100, samples.size()) << stale << " of " << samples.size() << " NTP samples stale";
    if (sc.one_terminal) {
      std::ifstream in(record, std::ios::binary);
      const Bytes recorded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const Bytes on_line = rx.fake().sent();
      EXPECT_TRUE(recorded == Bytes(on_line.begin() + static_cast<std::ptrdiff_t>(before_capture), on_line.end()))
          << recorded.size() << " bytes recorded, " << on_line.size() - before_capture << " sent";
    }
    const auto messages = log_messages(r->out);
    for (const std::string& line : sc.expected_lines) {
      const auto n = std::count_if(messages.begin(), messages.end(),
                                   [&](const std::string& m) { return m.find(line) == 1 || m.find(line) == 0; });
      EXPECT_EQ(n, 1) << line << "\n" << r->out;
    }
    EXPECT_EQ(occurrences(r->out, "detecting receiver type..."), sc.set_ups) << r->out;
    EXPECT_EQ(occurrences(r->out, " ERROR "), 0u) << r->out;
  }
}

// Ctrl-C while the receiver is set up again: the set-up runs to its end,
// and what the receiver sent meanwhile is still stored before the shutdown.
TEST(ReceiverScenarios, CtrlCDuringASetUpStillStoresWhatCameMeanwhile) {
  ScratchDatabase db;
  TempDir dir;
  ScriptedReceiver rx(dir.file("gps-by-id"));
  ConfigOptions options;
  options.gpsdevice = rx.link_path();
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf}), daemon_env());
  ASSERT_TRUE(daemon.wait_for_output("running in UBX binary mode", 20s)) << daemon.so_far();
  rx.start();
  ASSERT_TRUE(wait_until([&] { return count_rows(db.sql()) >= 20; }, 20s)) << daemon.so_far();
  rx.unplug();
  ASSERT_TRUE(daemon.wait_for_output("receiver lost", 10s)) << daemon.so_far();
  rx.set_reply_delay(1s);
  rx.plug();
  // Sending from the reopen on: what a device sends before it is opened is
  // not read, as a USB device drops it.
  ASSERT_TRUE(daemon.wait_for_output("receiver back after", 10s)) << daemon.so_far();
  rx.start();
  // Halfway through the second reply: about fifteen fixes read meanwhile.
  std::this_thread::sleep_for(1500ms);
  rx.stop();
  daemon.signal(SIGINT);
  const auto r = daemon.wait(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(occurrences(r->out, "running in UBX binary mode"), 2u) << r->out;
  EXPECT_EQ(count_rows(db.sql(), "protocol = 'ubx'"), static_cast<long>(rx.sent().nav_pvt)) << r->out;
}

}  // namespace
}  // namespace tervald::test
