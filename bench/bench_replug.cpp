// Time from plugging a receiver in again to its first stored fix: the
// daemon captures from a scripted M8 behind a by-id style link, the
// receiver is unplugged and plugged in again, and the clock runs from the
// new terminal's appearance to the first new row. The receiver sends its
// 10 Hz NAV-PVT from the moment it is plugged in, as a configured one does.
//   TERVALD_DB_ENV=DIR/env bench_replug [rounds]   (bench/run-bench-replug)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/daemon_config.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/scripted_receiver.h"
#include "support/test_database.h"

namespace {

using namespace std::chrono_literals;
using namespace tervald::test;
using tervald::bench::die;


long rows(SqlClient& sql) {
  const auto v = sql.value("SELECT COUNT(*) FROM TrackHistory");
  return v ? std::stol(*v) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_dir = std::getenv("TERVALD_DB_ENV");
  if (env_dir == nullptr) die("usage: TERVALD_DB_ENV=DIR bench_replug [rounds]");
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto server = read_server_env(env_dir);
  if (!server) die(server.error().report());
  ScratchDatabase db(*server);
  TempDir dir;
  ScriptedReceiver rx(dir.file("gps-by-id"));
  ConfigOptions options;
  options.gpsdevice = rx.link_path();
  const std::string conf = write_config(dir.file("tervald.conf"), db.config(), options);
  Process daemon({TERVALD_BINARY, "-c", conf}, {{"NO_COLOR", "1"}, {"TZ", "UTC"}});
  if (!daemon.wait_for_output("running in UBX binary mode", 20s)) die(daemon.out_so_far());
  rx.start();

  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rows(db.sql()) < 20) {
      if (std::chrono::steady_clock::now() > deadline) die("no rows before the unplug");
      std::this_thread::sleep_for(20ms);
    }
    rx.unplug();
    // Long enough for the loss to be noticed and a retry or two to fail.
    std::this_thread::sleep_for(2300ms);
    const long before = rows(db.sql());
    rx.plug();
    const auto plugged = std::chrono::steady_clock::now();
    rx.start();
    while (rows(db.sql()) <= before) {
      if (std::chrono::steady_clock::now() - plugged > 30s) die(daemon.out_so_far());
      std::this_thread::sleep_for(5ms);
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - plugged).count());
    fmt::print("round {}: first fix stored {:.3f} s after the replug\n", i + 1, seconds.back());
    std::fflush(stdout);
    // Start each round afresh.
    db.sql().query("DELETE FROM TrackHistory");
  }
  daemon.signal(SIGINT);
  if (!daemon.wait(20s)) die("no shutdown");
  std::sort(seconds.begin(), seconds.end());
  fmt::print("replug to first stored fix over {} rounds: min {:.3f} s, median {:.3f} s, max {:.3f} s (goal <= 3 s)\n",
             seconds.size(), seconds.front(), seconds[seconds.size() / 2], seconds.back());
  return 0;
}
