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
// With TERVALD_LIVE_DAEMONS="name=binary[@flush_ms];..." it compares daemon
// builds instead: ROUNDS rounds of MINUTES each, without tiles, every daemon
// once per round, and prints the medians with their ratios to the first:
//
//   TERVALD_LIVE_DAEMONS=... TERVALD_DB_ENV=DIR/env bench_live [minutes] [rounds]
//
// DIR/env is written by scripts/mariadb-server; bench/run-bench-live starts a
// private server and runs this.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "db/connection.h"
#include "flight_sim.h"
#include "support/daemon_config.h"
#include "support/fake_receiver.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tervald::bench::die;
using tervald::bench::load_average;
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

// The daemon while it runs: die() leaves by std::exit, which skips the
// destructor that would kill it, so an exit handler does.
pid_t running_daemon = -1;

void kill_running_daemon() {
  if (running_daemon > 0) kill(running_daemon, SIGKILL);
}

struct Setting {
  std::string name;
  bool tile;
  std::string binary = TERVALD_BINARY;
  // Written into [database] when set; daemons older than the key run without.
  std::optional<int> flush_ms;
};

// What one run measured, per stored fix where it says so.
struct Figures {
  double cpu_us = 0;       // daemon processor time, start-up left out
  double wakes = 0;        // context switches
  double syscalls = 0;     // read and write system calls (/proc/PID/io)
  double server_us = 0;    // server processor time
  double statements = 0;   // statements the server ran, per second of capture
};

// The "syscr" plus "syscw" counts of /proc/PID/io: the reads and writes the
// process asked of the kernel, which covers every poll wake-up's read.
long io_calls(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0) {
      total += std::stol(line.substr(6));
    }
  }
  return total;
}

// Context switches of every thread of the process: /proc/PID/status counts
// the main thread only, and the capture and the writer run in others.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

long long server_statements(MYSQL* admin) {
  return query_count(admin,
                     "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                     "WHERE VARIABLE_NAME = 'QUESTIONS'");
}

Figures run_setting(const Setting& setting, double minutes, const DatabaseConfig& server,
                    MYSQL* admin, pid_t mysqld, const std::vector<Bytes>& epochs) {
  const tervald::test::TempDir dir;
  const std::string dem_dir = dir.file(setting.tile ? "dem" : "no-dem");
  if (setting.tile) {
    std::filesystem::create_directory(dem_dir);
    if (auto tile = tervald::sim::write_airfield_tile(dem_dir); !tile) die(tile.error().report());
  }
  DatabaseConfig db = server;
  static int run = 0;
  db.database = fmt::format("bench_live_{}_{}_{}", getpid(), setting.tile ? "tile" : "notile", ++run);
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
  if (setting.flush_ms) {
    std::string text = tervald::test::read_file(conf);
    const auto at = text.find("[database]\n");
    if (at == std::string::npos) die("the written configuration has no [database] table");
    text.insert(at + 11, fmt::format("flush_ms = {}\n", *setting.flush_ms));
    std::ofstream(conf, std::ios::trunc) << text;
  }

  Process daemon({setting.binary, "-c", conf}, {{"NO_COLOR", "1"}});
  running_daemon = daemon.pid();
  if (!daemon.wait_for_output("running in UBX binary mode", 30s)) {
    die(fmt::format("the daemon did not reach UBX binary mode; its output:\n{}",
                    daemon.out_so_far()));
  }
  const double startup_cpu_s = process_cpu_seconds(daemon.pid());
  const double server_cpu_before = mysqld > 0 ? process_cpu_seconds(mysqld) : 0;
  const std::string load_before = load_average();
  const long io_before = io_calls(daemon.pid());
  const long switches_before = context_switches(daemon.pid());
  const long long statements_before = server_statements(admin);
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
  const long switches = context_switches(daemon.pid()) - switches_before;
  const long io = io_calls(daemon.pid()) - io_before;
  const long long statements = server_statements(admin) - statements_before;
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
  fmt::print("  system calls  {:.1f} reads and writes/fix\n", static_cast<double>(io) / n);
  fmt::print("  server        {:.1f} statements/s\n", static_cast<double>(statements) / elapsed_s);
  fmt::print("  daemon memory VmRSS {} kB, VmHWM {} kB\n", rss_kb, hwm_kb);
  std::fflush(stdout);
  return {(cpu_s - startup_cpu_s) / n * 1e6, static_cast<double>(switches) / n,
          static_cast<double>(io) / n, server_cpu_s / n * 1e6,
          static_cast<double>(statements) / elapsed_s};
}

// TERVALD_LIVE_DAEMONS="name=binary[@flush_ms];...": the daemons to compare.
std::vector<Setting> daemons_to_compare(const char* text) {
  std::vector<Setting> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) die(fmt::format("no name=binary in \"{}\"", entry));
    Setting s{std::string(entry.substr(0, eq)), false, std::string(entry.substr(eq + 1)), {}};
    if (const auto at = s.binary.find('@'); at != std::string::npos) {
      s.flush_ms = std::stoi(s.binary.substr(at + 1));
      s.binary.resize(at);
    }
    out.push_back(std::move(s));
  }
  if (out.size() < 2) die("TERVALD_LIVE_DAEMONS names fewer than two daemons");
  return out;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of every daemon in turn, so that a machine that gets busier or
// quieter during the run weighs on all of them alike; medians and ratios to
// the first daemon at the end.
void compare(const std::vector<Setting>& daemons, int rounds, double minutes,
             const DatabaseConfig& server, MYSQL* admin, pid_t mysqld,
             const std::vector<Bytes>& epochs) {
  std::vector<std::vector<Figures>> seen(daemons.size());
  for (int r = 1; r <= rounds; ++r) {
    for (std::size_t d = 0; d < daemons.size(); ++d) {
      fmt::print("round {}/{}, ", r, rounds);
      seen[d].push_back(run_setting(daemons[d], minutes, server, admin, mysqld, epochs));
    }
  }
  const auto med = [&](std::size_t d, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : seen[d]) v.push_back(f.*field);
    return median_of(v);
  };
  fmt::print("\nmedians of {} rounds of {} min (ratio to {} in brackets)\n", rounds, minutes,
             daemons[0].name);
  fmt::print("{:<16} {:>18} {:>16} {:>18} {:>18} {:>14}\n", "daemon", "capture us/fix",
             "wakes/fix", "syscalls/fix", "server us/fix", "statements/s");
  for (std::size_t d = 0; d < daemons.size(); ++d) {
    const auto cell = [&](double Figures::*field) {
      return fmt::format("{:.1f} ({:.2f})", med(d, field), med(d, field) / med(0, field));
    };
    fmt::print("{:<16} {:>18} {:>16} {:>18} {:>18} {:>14.1f}\n", daemons[d].name,
               cell(&Figures::cpu_us), cell(&Figures::wakes), cell(&Figures::syscalls),
               cell(&Figures::server_us), med(d, &Figures::statements));
  }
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
  if (std::getenv("TERVALD_LIVE_DAEMONS") == nullptr && which != "both" && which != "no-tiles" && which != "tile") {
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
  if (const char* list = std::getenv("TERVALD_LIVE_DAEMONS")) {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (rounds < 1) die("rounds must be at least 1");
    compare(daemons_to_compare(list), rounds, minutes, server, admin.get(), mysqld, epochs);
    return 0;
  }
  if (which != "tile")
    run_setting({"no tiles", false, TERVALD_BINARY, {}}, minutes, server, admin.get(), mysqld, epochs);
  if (which != "no-tiles")
    run_setting({"airfield tile", true, TERVALD_BINARY, {}}, minutes, server, admin.get(), mysqld, epochs);
  return 0;
}
