// A fleet against a 3-node Galera cluster, next to the same fleet against a
// single server, in one run (bench/run-bench-cluster starts both):
//   1. ingest: N = 1, 10, 50 daemons replay a flight as fast as they can
//      (--simdelay 0); the aggregate fixes per second committed;
//   2. live: AIRCRAFT daemons (default 200) replay at the flight's own pace
//      (10 fixes/s each) into the cluster; the delay from capture to commit,
//      first with all nodes up, then while one node is killed and started
//      again, with the fixes the daemons held in their backlogs and how long
//      their delivery took; then whether anything was lost or stored twice,
//      whether every node holds the same rows, and whether a daemon ended.
// Commit times come from a column the benchmark adds to TrackHistory
// (committed_at, filled by the server); capture times are utctime.
//
//   TERVALD_DB_ENV=DIR/env TERVALD_CLUSTER_DIR=DIR bench_cluster [live_seconds] [aircraft]
//       [both|live]
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "flight_sim.h"
#include "support/daemon_config.h"
#include "support/galera_cluster.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

using namespace std::chrono_literals;
using namespace tervald;
using test::DbServerEnv;

constexpr const char* kClusterScript = TERVALD_SOURCE_DIR "/scripts/galera-cluster";
constexpr const char* kDatabase = "bench_fleet";

struct Target {
  std::string name;
  std::vector<DbServerEnv> nodes;  // one for the single server
};

std::string label(const DbServerEnv& node) { return fmt::format("127.0.0.1:{}", node.port); }

db::DatabaseConfig on(const DbServerEnv& node, const char* database) {
  db::DatabaseConfig c = node.config();
  c.database = database;
  return c;
}

// A fresh database with the daemon's tables and the commit-time column.
void fresh_database(const Target& target, const std::string& conf) {
  if (!test::create_database_on_every_node(target.nodes, kDatabase)) {
    throw std::runtime_error(fmt::format("could not create {} on every node", kDatabase));
  }
  const test::ProcessResult r =
      test::run_process({TERVALD_BINARY, "-c", conf, "--createtables"}, {{"NO_COLOR", "1"}}, 60s);
  if (r.status != 0) throw std::runtime_error("--createtables failed: " + r.out + r.err);
  test::SqlClient sql(on(target.nodes[0], kDatabase));
  sql.query("ALTER TABLE TrackHistory ADD COLUMN committed_at TIMESTAMP(6) NOT NULL "
            "DEFAULT CURRENT_TIMESTAMP(6)");
}

struct Fleet {
  std::vector<std::unique_ptr<test::Process>> daemons;
};

// Starts `n` daemons replaying `flight` with `simdelay`, spread over the nodes.
Fleet start_fleet(const Target& target, const test::TempDir& dir, const std::string& flight,
                  std::size_t n, const std::string& simdelay, std::uint32_t baud) {
  Fleet fleet;
  for (std::size_t i = 0; i < n; ++i) {
    test::ConfigOptions options;
    options.plane_id = fmt::format("B-{:03}", i);
    options.backlog_path = dir.file(options.plane_id + ".backlog.sqlite3");
    if (target.nodes.size() > 1) {
      for (std::size_t k = 0; k < target.nodes.size(); ++k) {
        options.hosts.push_back(label(target.nodes[(i + k) % target.nodes.size()]));
      }
    }
    // A Status row per aircraft, as the README advises a fleet.
    options.status_id = 100 + i;
    options.baud = baud;
    const std::string conf = test::write_config(dir.file(options.plane_id + ".conf"),
                                                on(target.nodes[0], kDatabase), options);
    fleet.daemons.push_back(std::make_unique<test::Process>(
        std::vector<std::string>{TERVALD_BINARY, "-c", conf, "--sim", flight, "--simdelay",
                                 simdelay},
        std::map<std::string, std::string>{{"NO_COLOR", "1"}, {"TZ", "UTC"}}));
  }
  return fleet;
}

std::vector<test::ProcessResult> wait_fleet(Fleet& fleet) {
  std::vector<test::ProcessResult> results;
  for (auto& d : fleet.daemons) {
    std::optional<test::ProcessResult> r = d->wait(600s);
    results.push_back(r ? *r : test::ProcessResult{});
  }
  return results;
}

double number(const std::optional<std::string>& v) { return v ? std::stod(*v) : -1.0; }

// Fixes per second between the first and the last commit.
double ingest_rate(const Target& target, long* rows) {
  test::SqlClient sql(on(target.nodes[0], kDatabase));
  sql.query("SET time_zone = '+00:00'");
  *rows = static_cast<long>(number(sql.value("SELECT COUNT(*) FROM TrackHistory")));
  const double span_us = number(sql.value(
      "SELECT TIMESTAMPDIFF(MICROSECOND, MIN(committed_at), MAX(committed_at)) FROM TrackHistory"));
  return span_us > 0 ? *rows / (span_us / 1e6) : 0.0;
}

struct Latency {
  long rows = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  long over_1s = 0;
};

// Capture-to-commit delays of the rows captured in [from, to) (UTC texts).
Latency latency(const Target& target, const std::string& from, const std::string& to) {
  test::SqlClient sql(on(target.nodes[0], kDatabase));
  sql.query("SET time_zone = '+00:00'");
  const test::SqlRows rows = sql.query(fmt::format(
      "SELECT TIMESTAMPDIFF(MICROSECOND, utctime, committed_at) FROM TrackHistory "
      "WHERE utctime >= '{}' AND utctime < '{}' ORDER BY 1",
      from, to));
  Latency out;
  out.rows = static_cast<long>(rows.size());
  if (rows.empty()) return out;
  auto at = [&](double q) {
    return number(rows[std::min(rows.size() - 1, static_cast<std::size_t>(q * rows.size()))][0]) /
           1000.0;
  };
  out.p50_ms = at(0.5);
  out.p99_ms = at(0.99);
  out.max_ms = number(rows.back()[0]) / 1000.0;
  for (const auto& r : rows) out.over_1s += number(r[0]) > 1e6 ? 1 : 0;
  return out;
}

std::string utc_now_text(test::SqlClient& sql) {
  sql.query("SET time_zone = '+00:00'");
  return sql.value("SELECT UTC_TIMESTAMP(6)").value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  const char* single_env = std::getenv("TERVALD_DB_ENV");
  const char* cluster_dir = std::getenv("TERVALD_CLUSTER_DIR");
  if (single_env == nullptr || cluster_dir == nullptr) {
    fmt::print(stderr, "set TERVALD_DB_ENV and TERVALD_CLUSTER_DIR (use bench/run-bench-cluster)\n");
    return 2;
  }
  const int live_seconds = argc > 1 ? std::atoi(argv[1]) : 40;
  const int aircraft = argc > 2 ? std::atoi(argv[2]) : 200;
  const bool ingest = argc <= 3 || std::string(argv[3]) != "live";
  if (live_seconds < 1 || aircraft < 1) {
    fmt::print(stderr, "live_seconds and aircraft must be positive\n");
    return 2;
  }

  Target single{"single server", {}};
  {
    std::string dir = single_env;
    dir = dir.substr(0, dir.rfind('/'));
    Result<DbServerEnv> env = test::read_server_env(dir);
    if (!env) { fmt::print(stderr, "{}\n", env.error().message()); return 1; }
    single.nodes.push_back(*env);
  }
  Target cluster{"3-node cluster", {}};
  for (int i = 1; i <= 3; ++i) {
    Result<DbServerEnv> env = test::read_server_env(fmt::format("{}/node{}", cluster_dir, i));
    if (!env) { fmt::print(stderr, "{}\n", env.error().message()); return 1; }
    cluster.nodes.push_back(*env);
  }

  test::TempDir dir;
  const sim::Flight flight = sim::generate_flight({});
  const std::string flight_path = dir.file("flight.ubx");
  std::ofstream(flight_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(flight.stream.data()),
             static_cast<std::streamsize>(flight.stream.size()));
  // One row per epoch: every GGA shares its epoch with a NAV-PVT.
  const long per_flight = static_cast<long>(flight.summary.ubx.fixes);
  fmt::print("flight: {} fixes, {} bytes\n\n", per_flight, flight.stream.size());

  // 1. Ingest as fast as the daemons go.
  fmt::print("{:<16} {:>8} {:>10} {:>14} {:>10}\n", "target", "daemons", "fixes",
             "fixes/s", "wall s");
  for (const std::size_t n : {std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
    if (!ingest) break;
    for (const Target* target : {&single, &cluster}) {
      test::TempDir run_dir;
      test::ConfigOptions options;
      const std::string conf = test::write_config(run_dir.file("create.conf"),
                                                  on(target->nodes[0], kDatabase), options);
      fresh_database(*target, conf);
      const auto started = std::chrono::steady_clock::now();
      Fleet fleet = start_fleet(*target, run_dir, flight_path, n, "0", 115200);
      const auto results = wait_fleet(fleet);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      long rows = 0;
      const double rate = ingest_rate(*target, &rows);
      long failed = 0;
      for (const auto& r : results) failed += r.status != 0 ? 1 : 0;
      fmt::print("{:<16} {:>8} {:>10} {:>14.0f} {:>10.1f}{}{}\n", target->name, n, rows, rate, wall,
                 rows == per_flight * static_cast<long>(n)
                     ? ""
                     : fmt::format("  ({} left in the backlogs at exit)",
                                   per_flight * static_cast<long>(n) - rows),
                 failed ? fmt::format("  {} daemons failed", failed) : "");
    }
  }

  // 2. Live: the fleet at 10 Hz into the cluster. The replay is paced like
  // a serial line at the configured speed: a line that carries the flight's
  // own bytes per second replays it in real time, 100 ms per step.
  const double bytes_per_s =
      static_cast<double>(flight.stream.size()) / (sim::FlightOptions{}.minutes * 60.0);
  const auto live_baud = static_cast<std::uint32_t>(bytes_per_s * 10.0);
  test::TempDir live_dir;
  test::ConfigOptions options;
  const std::string conf = test::write_config(live_dir.file("create.conf"),
                                              on(cluster.nodes[0], kDatabase), options);
  fresh_database(cluster, conf);
  test::SqlClient clock(on(cluster.nodes[0], kDatabase));
  Fleet fleet =
      start_fleet(cluster, live_dir, flight_path, static_cast<std::size_t>(aircraft), "100", live_baud);
  std::this_thread::sleep_for(5s);  // start-up
  const std::string up_from = utc_now_text(clock);
  std::this_thread::sleep_for(std::chrono::seconds(live_seconds));
  const std::string up_to = utc_now_text(clock);
  const test::ProcessResult killed = test::run_process({kClusterScript, "kill", cluster_dir, "3"});
  const test::ProcessResult restarted =
      test::run_process({kClusterScript, "restart", cluster_dir, "3"}, {}, 300s);
  std::this_thread::sleep_for(10s);
  const std::string failure_to = utc_now_text(clock);
  long ended_early = 0;
  for (auto& d : fleet.daemons) ended_early += d->wait(0ms) ? 1 : 0;
  for (auto& d : fleet.daemons) d->signal(SIGINT);
  const auto results = wait_fleet(fleet);

  const Latency up = latency(cluster, up_from, up_to);
  const Latency down = latency(cluster, up_to, failure_to);
  fmt::print("\nlive, {} aircraft at 10 Hz into the 3-node cluster (capture to commit)\n",
             aircraft);
  fmt::print("{:<30} {:>8} {:>9} {:>9} {:>9} {:>8}\n", "phase", "fixes", "p50 ms", "p99 ms",
             "max ms", "> 1 s");
  fmt::print("{:<30} {:>8} {:>9.1f} {:>9.1f} {:>9.1f} {:>8}\n",
             fmt::format("all nodes up ({} s)", live_seconds), up.rows, up.p50_ms, up.p99_ms,
             up.max_ms, up.over_1s);
  fmt::print("{:<30} {:>8} {:>9.1f} {:>9.1f} {:>9.1f} {:>8}\n", "node 3 killed and restarted",
             down.rows, down.p50_ms, down.p99_ms, down.max_ms, down.over_1s);
  if (killed.status != 0 || restarted.status != 0) {
    fmt::print("cluster script failed: {}{}\n", killed.err, restarted.err);
  }

  // What the daemons held in their backlogs, and how long its delivery took.
  const std::regex delivered(
      "database available again after ([0-9.]+) s: (\\d+) fixes delivered from the backlog in "
      "([0-9.]+) s");
  long held = 0, daemons_with_backlog = 0, failovers = 0, exits = 0;
  double longest_outage = 0, longest_delivery = 0;
  for (const auto& r : results) {
    exits += r.status != 0 ? 1 : 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), delivered);
         it != std::sregex_iterator(); ++it) {
      ++daemons_with_backlog;
      longest_outage = std::max(longest_outage, std::stod((*it)[1]));
      held += std::stol((*it)[2]);
      longest_delivery = std::max(longest_delivery, std::stod((*it)[3]));
    }
    std::size_t at = 0;
    while ((at = r.out.find("now using", at)) != std::string::npos) { ++failovers; ++at; }
  }
  // A quiet failover logs no outage, so its backlog shows only in the delays above.
  fmt::print("\nnode failure: {} failovers; {} outage backlog deliveries holding {} fixes in all; "
             "longest wait {:.1f} s, longest delivery {:.2f} s; {} daemons exited with an error\n",
             failovers, daemons_with_backlog, held, longest_outage, longest_delivery, exits);

  // Nothing lost: each daemon's own count of recorded fixes against its rows.
  const std::regex recorded("shutting down \\((\\d+) fixes recorded\\)");
  long lost = 0, recorded_all = 0, unreported = 0;
  {
    test::SqlClient sql(on(cluster.nodes[0], kDatabase));
    for (std::size_t i = 0; i < results.size(); ++i) {
      std::smatch m;
      if (!std::regex_search(results[i].out, m, recorded)) {
        ++unreported;
        continue;
      }
      const long n = std::stol(m[1]);
      recorded_all += n;
      const long rows = static_cast<long>(number(sql.value(
          fmt::format("SELECT COUNT(*) FROM TrackHistory WHERE rxname = 'B-{:03}'", i))));
      lost += std::max(0L, n - rows);
    }
  }
  // Nothing twice, and every node the same once node 3 has caught up.
  std::vector<std::string> per_node;
  long twice = -1;
  for (std::size_t k = 0; k < cluster.nodes.size(); ++k) {
    test::SqlClient sql(on(cluster.nodes[k], kDatabase));
    if (k == 0) {
      twice = static_cast<long>(number(sql.value(
          "SELECT COUNT(*) - COUNT(DISTINCT rxname, utctime) FROM TrackHistory")));
    }
    per_node.push_back(fmt::format(
        "{} rows, checksum {}", sql.value("SELECT COUNT(*) FROM TrackHistory").value_or("?"),
        sql.value("SELECT BIT_XOR(CRC32(CONCAT_WS(',', id, rxname, utctime, lat, lon, alt, "
                  "fix_key))) FROM TrackHistory")
            .value_or("?")));
  }
  const bool identical = std::all_of(per_node.begin(), per_node.end(),
                                     [&](const std::string& t) { return t == per_node[0]; });
  const long status_rows = static_cast<long>(
      number(test::SqlClient(on(cluster.nodes[0], kDatabase)).value("SELECT COUNT(*) FROM Status")));
  fmt::print("\nafter the run: {} fixes recorded by the daemons, {} of them not in the table, {} "
             "stored twice; {} daemons gave no count; {} ended before Ctrl-C; {} Status rows for {} "
             "aircraft\n",
             recorded_all, lost, twice, unreported, ended_early, status_rows, aircraft);
  for (std::size_t k = 0; k < per_node.size(); ++k) {
    fmt::print("  node {}: {}\n", k + 1, per_node[k]);
  }
  fmt::print("  every node {}\n", identical ? "holds the same rows" : "DIFFERS");
  return lost == 0 && twice == 0 && unreported == 0 && ended_early == 0 && exits == 0 && identical
             ? 0
             : 1;
}
