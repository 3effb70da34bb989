// Ingest speed of the whole daemon: the built binary replays the generated
// sample flight with --sim --simdelay 0 into a fresh database, and the rows
// it stored per second of the run's wall time are set against the bare
// prepared-INSERT loop (bench_support.h) storing as many rows on the same
// server. Interleaved rounds, medians over rounds.
//
//   TERVALD_DB_ENV=DIR/env bench_pipeline [rounds]
//
// DIR/env is written by scripts/mariadb-server; bench/run-bench-pipeline
// starts a private server and runs this.
//
// The daemon's time is the whole run, from spawn to exit: start-up included,
// nothing subtracted. Its start-up alone (--createtables, which connects,
// creates the tables and exits) is timed in every round and shown beside it.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/connection.h"
#include "flight_sim.h"
#include "support/daemon_config.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using tervald::bench::bare_round;
using tervald::bench::cpu_seconds;
using tervald::bench::die;
using tervald::bench::load_average;
using tervald::bench::median;
using tervald::bench::open_bare;
using tervald::bench::query_count;
using tervald::bench::run_sql;
using tervald::db::DatabaseConfig;
using tervald::db::MysqlHandle;
using Clock = std::chrono::steady_clock;

struct DaemonRun {
  double wall_s = 0;
  double cpu_s = 0;  // the daemon's user + system time
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Runs the daemon with `args` to its end, output to `log_path`; dies unless
// it exits 0. Spawned and reaped directly: a polling wait would add its
// period to the wall time.
DaemonRun run_daemon(const std::vector<std::string>& args, const std::string& log_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NO_COLOR=", 9) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{TERVALD_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0)
    die(fmt::format("could not start {}: {}", argv[0], std::strerror(spawn_error)));
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  DaemonRun run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(fmt::format("{} ended with status {:#x}; its output:\n{}", fmt::join(argv_text, " "),
                    status, tervald::test::read_file(log_path)));
  }
  return run;
}

// A configuration for database `db` at log level warn, so that logging
// costs nothing; the terrain tile is in `dem_dir`.
std::string write_config(const std::string& path, const DatabaseConfig& db,
                         const std::string& dem_dir) {
  tervald::test::ConfigOptions options;
  options.plane_id = "D-BNCH";
  options.log_level = "warn";
  options.dem_path = dem_dir + "/";
  try {
    return tervald::test::write_config(path, db, options);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_path = std::getenv("TERVALD_DB_ENV");
  if (env_path == nullptr) {
    fmt::print(stderr, "usage: TERVALD_DB_ENV=DIR/env bench_pipeline [rounds]\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds <= 0) die("rounds must be positive");
  const std::string load_before = load_average();

  const tervald::test::TempDir dir;
  const tervald::sim::Flight flight = tervald::sim::generate_flight({});
  const std::string flight_path = dir.file("flight.ubx");
  {
    std::ofstream out(flight_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flight.stream.data()),
              static_cast<std::streamsize>(flight.stream.size()));
    if (!out.flush()) die(fmt::format("could not write {}", flight_path));
  }
  if (auto tile = tervald::sim::write_airfield_tile(dir.path()); !tile) {
    die(tile.error().report());
  }
  // One row per epoch: the generated flight has a NAV-PVT in every epoch,
  // so its GGA sentences are never stored.
  const long long rows = static_cast<long long>(
      flight.summary.ubx.fixes > 0 ? flight.summary.ubx.fixes : flight.summary.nmea.fixes);
  const std::string log_path = dir.file("daemon.log");

  const DatabaseConfig server = tervald::bench::read_env(env_path);
  const MysqlHandle admin(open_bare(server));
  const auto fresh_database = [&](const std::string& name) {
    run_sql(admin.get(), fmt::format("CREATE DATABASE `{}`", name));
    DatabaseConfig c = server;
    c.database = name;
    return c;
  };
  const auto stored = [&](const std::string& name) {
    return query_count(admin.get(), fmt::format("SELECT COUNT(*) FROM `{}`.TrackHistory", name));
  };

  struct Round {
    double daemon_s, daemon_cpu_s, startup_s, bare_s, bare_cpu_s;
  };
  // (a) the daemon replays the flight into a database of its own.
  const auto ingest = [&](const std::string& name, Round& r) {
    const DatabaseConfig db = fresh_database(name);
    const std::string conf = write_config(dir.file(name + ".conf"), db, dir.path().string());
    const DaemonRun run =
        run_daemon({"-c", conf, "--sim", flight_path, "--simdelay", "0"}, log_path);
    if (const long long n = stored(name); n != rows) {
      die(fmt::format("the daemon stored {} rows of {}", n, rows));
    }
    r.daemon_s = run.wall_s;
    r.daemon_cpu_s = run.cpu_s;
  };
  // (b) the daemon's start-up alone creates the tables, then the bare loop
  // stores as many rows into them.
  const auto bare = [&](const std::string& name, Round& r) {
    const DatabaseConfig db = fresh_database(name);
    const std::string conf = write_config(dir.file(name + ".conf"), db, dir.path().string());
    r.startup_s = run_daemon({"-c", conf, "--createtables"}, log_path).wall_s;
    const MysqlHandle client(open_bare(db));
    const auto stmt = tervald::bench::prepare_track_insert(client.get());
    const double cpu_before = cpu_seconds();
    r.bare_s = bare_round(stmt.get(), static_cast<int>(rows));
    r.bare_cpu_s = cpu_seconds() - cpu_before;
    if (const long long n = stored(name); n != rows) {
      die(fmt::format("the bare loop stored {} rows of {}", n, rows));
    }
  };

  // Round 0 warms the server's buffer pool and the binary's pages; it is not
  // counted. Alternating the order lets drift hit both sides alike.
  std::vector<Round> results;
  for (int round = 0; round <= rounds; ++round) {
    const std::string a = fmt::format("bench_pipe_{}_{}_daemon", getpid(), round);
    const std::string b = fmt::format("bench_pipe_{}_{}_bare", getpid(), round);
    Round r{};
    if (round % 2 == 0) {
      ingest(a, r);
      bare(b, r);
    } else {
      bare(b, r);
      ingest(a, r);
    }
    run_sql(admin.get(), fmt::format("DROP DATABASE `{}`", a));
    run_sql(admin.get(), fmt::format("DROP DATABASE `{}`", b));
    if (round > 0) results.push_back(r);
  }

  const double n = static_cast<double>(rows);
  std::vector<double> daemon_rates, bare_rates, ratios, daemon_s, startup_s, daemon_cpu, bare_cpu;
  for (const Round& r : results) {
    daemon_rates.push_back(n / r.daemon_s);
    bare_rates.push_back(n / r.bare_s);
    ratios.push_back(r.bare_s / r.daemon_s);
    daemon_s.push_back(r.daemon_s);
    startup_s.push_back(r.startup_s);
    daemon_cpu.push_back(r.daemon_cpu_s / n);
    bare_cpu.push_back(r.bare_cpu_s / n);
  }
  const double daemon = median(daemon_rates), base = median(bare_rates);
  fmt::print(
      "sample flight: {} bytes, {:.0f} s; {} NAV-PVT + {} GGA fixes = {} rows per run; "
      "terrain tile present\n",
      flight.summary.bytes, flight.summary.duration_s, flight.summary.ubx.fixes,
      flight.summary.nmea.fixes, rows);
  fmt::print("{} rounds (after one warm-up), server {}:{}, load average {} before, {} after\n",
             rounds, server.host, server.port, load_before, load_average());
  fmt::print(
      "daemon --sim --simdelay 0  median {:8.0f} fixes/s (run {:.3f} s, daemon CPU {:.1f} "
      "us/fix)\n",
      daemon, median(daemon_s), median(daemon_cpu) * 1e6);
  fmt::print(
      "  its start-up alone        median {:8.1f} ms (--createtables: connect, tables, exit)\n",
      median(startup_s) * 1e3);
  fmt::print(
      "bare prepared INSERT        median {:8.0f} rows/s (run {:.3f} s, client CPU {:.1f} "
      "us/row)\n",
      base, n / base, median(bare_cpu) * 1e6);
  fmt::print(
      "ratio daemon/bare           median of per-round ratios {:.3f} (ratio of medians {:.3f})\n",
      median(ratios), daemon / base);
  return 0;
}
