// Time from opening the port to the first stored NAV-PVT row, per receiver
// product on a pseudo-terminal: at the configured speed where the product
// talks at it, and with the search for its speed where it does not.
//   TERVALD_DB_ENV=DIR/env bench_receivers [rounds]   (bench/run-bench-receivers)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/daemon_config.h"
#include "support/process.h"
#include "support/product_receiver.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

using namespace std::chrono_literals;
using namespace tervald::test;
using tervald::bench::die;
using Clock = std::chrono::steady_clock;


long ubx_rows(SqlClient& sql) {
  const auto rows = sql.try_query("SELECT COUNT(*) FROM TrackHistory WHERE protocol = 'ubx'");
  if (!rows || rows->empty() || !rows->front().front()) return 0;
  return std::stol(*rows->front().front());
}

// One run: seconds from the daemon's "opening" line to the first NAV-PVT row.
double one_run(const DbServerEnv& server, const CatalogueEntry& entry, std::uint32_t baud) {
  ScratchDatabase db(server);
  TempDir dir;
  ProductReceiver rx(entry.product, entry.port);
  rx.start();
  ConfigOptions options;
  options.gpsdevice = rx.slave_path();
  options.baud = baud;
  const std::string conf = write_config(dir.file("tervald.conf"), db.config(), options);
  Process daemon({TERVALD_BINARY, "-c", conf}, {{"NO_COLOR", "1"}, {"TZ", "UTC"}});
  const auto start = Clock::now();
  while (daemon.out_so_far().find("INFO opening ") == std::string::npos) {
    if (Clock::now() - start > 10s) die(daemon.out_so_far());
    std::this_thread::sleep_for(1ms);
  }
  const auto opened = Clock::now();
  while (ubx_rows(db.sql()) == 0) {
    if (Clock::now() - opened > 40s) die(entry.name + ": no NAV-PVT row\n" + daemon.out_so_far());
    std::this_thread::sleep_for(5ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
  daemon.signal(SIGINT);
  if (!daemon.wait(20s)) die("no shutdown");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_dir = std::getenv("TERVALD_DB_ENV");
  if (env_dir == nullptr) die("usage: TERVALD_DB_ENV=DIR bench_receivers [rounds]");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto server = read_server_env(env_dir);
  if (!server) die(server.error().report());

  fmt::print("{:<22} {:>8} {:>10}  {}\n", "receiver", "baud", "median s", "runs");
  for (const auto& entry : receiver_catalogue()) {
    if (!entry.product.sends_nav_pvt || entry.product.monver.empty()) continue;
    const bool uart = entry.port != UbxPort::Usb;
    // At its own speed, and (on a UART) with the configured speed elsewhere.
    std::vector<std::uint32_t> speeds = {uart ? entry.product.uart1_baud : 115200};
    if (uart && entry.product.uart1_baud != 115200) speeds.push_back(115200);
    for (const std::uint32_t baud : speeds) {
      std::vector<double> seconds;
      for (int i = 0; i < rounds; ++i) seconds.push_back(one_run(*server, entry, baud));
      std::vector<double> sorted = seconds;
      std::sort(sorted.begin(), sorted.end());
      std::string runs;
      for (const double s : seconds) runs += fmt::format("{:.2f} ", s);
      fmt::print("{:<22} {:>8} {:>10.2f}  {}{}\n", entry.name, baud, sorted[sorted.size() / 2], runs,
                 uart && baud != entry.product.uart1_baud ? "(speed found)" : "");
      std::fflush(stdout);
    }
  }
  return 0;
}
