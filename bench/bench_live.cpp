// Live cost of the daemon: the built binary captures from a fake u-blox M8
// (UBX binary mode) that sends the generated sample flight in real time, one
// 10 Hz epoch of bytes every 100 ms, looping the flight so the stream never
// stops. After MINUTES of capture the program reports the daemon's processor
// time per stored fix (utime + stime of /proc/PID/stat over the rows) and its
// resident memory (VmRSS, VmHWM of /proc/PID/status), then stops it with
// SIGINT and checks that it exits 0. Once without terrain tiles (the DEM
// directory missing) and once with the airfield's tile.
//
//   TERVALD_DB_ENV=DIR/env bench_live [minutes] [both|no-tiles|tile]
//
// DIR/env is written by scripts/mariadb-server; bench/run-bench-live starts a
// private server and runs this.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_insert.h"
#include "db/connection.h"
#include "flight_sim.h"
#include "support/daemon_config.h"
#include "support/fake_receiver.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tervald::bench::die;
using tervald::bench::open_bare;
using tervald::bench::process_cpu_seconds;
using tervald::bench::query_count;
using tervald::bench::run_sql;
using tervald::db::DatabaseConfig;
using tervald::db::MysqlHandle;
using tervald::test::Bytes;
using tervald::test::FakeReceiver;
using tervald::test::Process;

// The flight's bytes cut into epochs: each starts at a NAV-PVT frame (sync,
// class 0x01, id 0x07, length 92), which the receiver sends first in every
// epoch; the NMEA text of an epoch follows its frame. Checking the length
// too makes a chance match inside a payload practically impossible.
std::vector<Bytes> split_epochs(const std::vector<std::uint8_t>& stream) {
  static constexpr std::uint8_t kNavPvtHead[] = {0xB5, 0x62, 0x01, 0x07, 92, 0};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + sizeof kNavPvtHead <= stream.size(); ++i) {
    if (std::equal(std::begin(kNavPvtHead), std::end(kNavPvtHead), stream.begin() + i)) {
      starts.push_back(i);
    }
  }
  if (starts.empty()) die("the flight holds no NAV-PVT frame");
  starts.front() = 0;  // anything before the first frame goes with it
  starts.push_back(stream.size());
  std::vector<Bytes> epochs;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    epochs.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                        stream.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]));
  }
  return epochs;
}

// The number of a "Key:" line of /proc/PID/status (kB for the Vm lines).
long status_number(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  die(fmt::format("/proc/{}/status has no {}", pid, key));
}

pid_t server_pid(const char* env_path) {
  const auto pid_file = std::filesystem::path(env_path).parent_path() / "mysqld.pid";
  const std::string text = tervald::test::read_file(pid_file.string());
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// The daemon while it runs: die() leaves by std::exit, which skips the
// destructor that would kill it, so an exit handler does.
pid_t running_daemon = -1;

void kill_running_daemon() {
  if (running_daemon > 0) kill(running_daemon, SIGKILL);
}

struct Setting {
  const char* name;
  bool tile;
};

void run_setting(const Setting& setting, double minutes, const DatabaseConfig& server, MYSQL* admin,
                 pid_t mysqld, const std::vector<Bytes>& epochs) {
  const tervald::test::TempDir dir;
  const std::string dem_dir = dir.file(setting.tile ? "dem" : "no-dem");
  if (setting.tile) {
    std::filesystem::create_directory(dem_dir);
    if (auto tile = tervald::sim::write_airfield_tile(dem_dir); !tile) die(tile.error().report());
  }
  DatabaseConfig db = server;
  db.database = fmt::format("bench_live_{}_{}", getpid(), setting.tile ? "tile" : "notile");
  run_sql(admin, fmt::format("CREATE DATABASE `{}`", db.database));

  FakeReceiver receiver;
  receiver.answer_monver_with("PROTVER=18.00");
  receiver.answer_cfg_default(FakeReceiver::CfgReply::Ack);
  // The shipped configuration's log level: a fix line every ten seconds is
  // part of the live cost.
  tervald::test::ConfigOptions options;
  options.gpsdevice = receiver.slave_path();
  options.plane_id = "D-BNCH";
  options.dem_path = dem_dir + "/";
  const std::string conf = tervald::test::write_config(dir.file("tervald.conf"), db, options);

  Process daemon({TERVALD_BINARY, "-c", conf}, {{"NO_COLOR", "1"}});
  running_daemon = daemon.pid();
  if (!daemon.wait_for_output("running in UBX binary mode", 30s)) {
    die(fmt::format("the daemon did not reach UBX binary mode; its output:\n{}",
                    daemon.out_so_far()));
  }
  const double startup_cpu_s = process_cpu_seconds(daemon.pid());
  const double server_cpu_before = mysqld > 0 ? process_cpu_seconds(mysqld) : 0;
  const std::string load_before = load_average();
  receiver.stream_blocks(100ms, epochs, true);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double, std::ratio<60>>(minutes));
  auto next_report = start + 60s;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
    if (daemon.wait(0ms)) {
      running_daemon = -1;
      die(fmt::format("the daemon ended early:\n{}", daemon.out_so_far()));
    }
    if (Clock::now() >= next_report) {
      next_report += 60s;
      fmt::print(
          "  {}: {:.0f} min, {} rows\n", setting.name,
          std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count(),
          query_count(admin, fmt::format("SELECT COUNT(*) FROM `{}`.TrackHistory", db.database)));
      std::fflush(stdout);
    }
  }
  // Let the last epoch be stored before reading the counters, so that time,
  // rows and memory describe the same moment.
  receiver.stop_stream();
  std::this_thread::sleep_for(500ms);
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_s = process_cpu_seconds(daemon.pid());
  const double server_cpu_s = mysqld > 0 ? process_cpu_seconds(mysqld) - server_cpu_before : 0;
  const long rss_kb = status_number(daemon.pid(), "VmRSS");
  const long hwm_kb = status_number(daemon.pid(), "VmHWM");
  const long switches = status_number(daemon.pid(), "voluntary_ctxt_switches") +
                        status_number(daemon.pid(), "nonvoluntary_ctxt_switches");
  const long long rows =
      query_count(admin, fmt::format("SELECT COUNT(*) FROM `{}`.TrackHistory", db.database));
  const long long ubx_rows = query_count(
      admin,
      fmt::format("SELECT COUNT(*) FROM `{}`.TrackHistory WHERE protocol = 'ubx'", db.database));

  daemon.signal(SIGINT);
  const auto result = daemon.wait(20s);
  if (result) running_daemon = -1;
  if (!result) die("the daemon did not end within 20 s of SIGINT");
  if (result->status != 0) {
    die(fmt::format("the daemon exited {}; its output:\n{}{}", result->status, result->out,
                    result->err));
  }
  if (result->out.find(fmt::format("shutting down ({} fixes recorded)", rows)) ==
      std::string::npos) {
    die(fmt::format("no shutdown line with {} fixes; the output ends:\n{}", rows,
                    result->out.substr(result->out.size() > 2000 ? result->out.size() - 2000 : 0)));
  }
  if (rows == 0 || ubx_rows != rows) die(fmt::format("{} rows, {} of them ubx", rows, ubx_rows));
  run_sql(admin, fmt::format("DROP DATABASE `{}`", db.database));

  const double n = static_cast<double>(rows);
  fmt::print(
      "{}: {:.1f} min of capture, {} fixes stored ({:.2f}/s), load average {} before, {} after\n",
      setting.name, elapsed_s / 60, rows, n / elapsed_s, load_before, load_average());
  fmt::print(
      "  daemon CPU    {:.1f} us/fix ({:.2f} s in all, {:.2f} s of it before capture; "
      "{:.2f}% of one processor)\n",
      cpu_s / n * 1e6, cpu_s, startup_cpu_s, cpu_s / elapsed_s * 100);
  // Start-up is a fixed cost, which a short run spreads over few fixes.
  fmt::print("  capture alone {:.1f} us/fix (the start-up left out)\n",
             (cpu_s - startup_cpu_s) / n * 1e6);
  // Each wake-up costs a system call or two; a fix that takes many reads
  // costs more than its decoding.
  fmt::print("  daemon wakes  {:.1f} context switches/fix\n", static_cast<double>(switches) / n);
  if (mysqld > 0) {
    fmt::print("  server CPU    {:.1f} us/fix during capture\n", server_cpu_s / n * 1e6);
  }
  fmt::print("  daemon memory VmRSS {} kB, VmHWM {} kB\n", rss_kb, hwm_kb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_path = std::getenv("TERVALD_DB_ENV");
  if (env_path == nullptr) {
    fmt::print(stderr, "usage: TERVALD_DB_ENV=DIR/env bench_live [minutes] [both|no-tiles|tile]\n");
    return 2;
  }
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string which = argc > 2 ? argv[2] : "both";
  if (!(minutes > 0)) die("minutes must be positive");
  if (which != "both" && which != "no-tiles" && which != "tile") {
    die("the setting must be both, no-tiles or tile");
  }

  const tervald::sim::Flight flight = tervald::sim::generate_flight({});
  const std::vector<Bytes> epochs = split_epochs(flight.stream);
  fmt::print("sample flight: {} epochs of 100 ms ({} NAV-PVT fixes), looped; {} min per setting\n",
             epochs.size(), flight.summary.ubx.fixes, minutes);

  const DatabaseConfig server = tervald::bench::read_env(env_path);
  const MysqlHandle admin(open_bare(server));
  std::atexit(kill_running_daemon);
  const pid_t mysqld = server_pid(env_path);
  if (which != "tile")
    run_setting({"no tiles", false}, minutes, server, admin.get(), mysqld, epochs);
  if (which != "no-tiles")
    run_setting({"airfield tile", true}, minutes, server, admin.get(), mysqld, epochs);
  return 0;
}
