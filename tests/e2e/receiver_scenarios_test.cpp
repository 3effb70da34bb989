// The receiver goes away, resets or falls silent while the daemon captures:
// every fix the daemon could read becomes exactly one row, without a
// restart.
#include <signal.h>

#include <algorithm>
#include <functional>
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

struct Scenario {
  const char* name;
  // Runs against the receiver and the running daemon; returns when the
  // disturbance is over and the receiver sends again.
  std::function<void(ScriptedReceiver&, Process&)> disturb;
  std::vector<std::string> expected_lines;  // each exactly once
  std::size_t set_ups;                      // "detecting receiver type..." lines
};

TEST(ReceiverScenarios, EveryFixReadBecomesOneRow) {
  const Scenario scenarios[] = {
      {"unplugged and plugged in again behind the same link",
       [](ScriptedReceiver& rx, Process& daemon) {
         rx.unplug();
         std::this_thread::sleep_for(3s);
         rx.plug();
         ASSERT_TRUE(wait_until([&] { return occurrences(daemon.out_so_far(), "running in UBX binary mode") == 2; }, 20s))
             << daemon.out_so_far();
         // Detection and configuration again, byte for byte.
         const std::vector<std::string> sent_hex = {
             "b5620a0400000e34",
             "b56206242400010007" + std::string(66, '0') + "56d6",
             "b56206080600640001000100" "7a12",
             "b56206010800010700000001000018df",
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
         rx.start();
       },
       {"WARN receiver lost (serial port read failed", "INFO receiver back after "},
       2},
      {"reset to 1 Hz NMEA, then configured again",
       [](ScriptedReceiver& rx, Process& daemon) {
         rx.reset_to_nmea();
         ASSERT_TRUE(wait_until([&] { return occurrences(daemon.out_so_far(), "running in UBX binary mode") == 2; }, 30s))
             << daemon.out_so_far();
       },
       {"WARN no NAV-PVT from the receiver for 3 s: detecting and configuring it again"},
       2},
      {"silent, then talking again",
       [](ScriptedReceiver& rx, Process& daemon) {
         rx.stop();
         ASSERT_TRUE(daemon.wait_for_output("no data from the receiver for 5 s", 20s)) << daemon.out_so_far();
         rx.start();
         ASSERT_TRUE(daemon.wait_for_output("receiver data again after", 20s)) << daemon.out_so_far();
       },
       {"WARN no data from the receiver for 5 s", "INFO receiver data again after "},
       1},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    ScratchDatabase db;
    TempDir dir;
    ScriptedReceiver rx(dir.file("gps-by-id"));
    ConfigOptions options;
    options.gpsdevice = rx.link_path();
    const std::string conf = write_config(dir, db.config(), options);
    Process daemon(daemon_argv({"-c", conf}), daemon_env());
    ASSERT_TRUE(daemon.wait_for_output("running in UBX binary mode", 20s)) << daemon.out_so_far();
    rx.start();
    ASSERT_TRUE(wait_until([&] { return count_rows(db.sql()) >= 30; }, 20s)) << daemon.out_so_far();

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

}  // namespace
}  // namespace tervald::test
