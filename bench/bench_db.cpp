// Track inserts through TrackDb::insert_track against a bare Connector/C
// prepared-INSERT loop (the limit for one awaited row at a time), on the same
// server and table, in interleaved rounds so that drift hits both alike.
// Then the writer's catch-up: a backlog file of drain_fixes fixes delivered
// by TrackWriter in batches, against the bare loop's rate measured right
// before and after it (rows_per_round rows each). Rounds 0 skips the first
// part, drain_fixes 0 the second.
//
//   TERVALD_DB_ENV=DIR/env bench_db [rows_per_round] [rounds] [drain_fixes]
//
// DIR/env is written by scripts/mariadb-server; bench/run-bench-db starts a
// private server and runs this.
#include <fmt/format.h>
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/backlog/backlog_file.h"
#include "db/connection.h"
#include "db/track_db.h"
#include "db/writer/track_writer.h"
#include "support/temp_dir.h"

namespace {

using tervald::bench::bare_round;
using tervald::bench::cpu_seconds;
using tervald::bench::die;
using tervald::bench::fix_number;
using tervald::bench::median;
using tervald::bench::open_bare;
using tervald::bench::read_env;
using tervald::bench::run_sql;
using tervald::db::DatabaseConfig;
using tervald::db::MysqlHandle;
using tervald::db::StmtHandle;
using Clock = std::chrono::steady_clock;

double track_db_round(tervald::db::TrackDb& db, int rows) {
  const auto start = Clock::now();
  for (int i = 0; i < rows; ++i) {
    tervald::Result<void> r = db.insert_track(fix_number(i));
    if (!r) die(r.error().report());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds the writer takes to deliver a backlog file of `fixes` fixes, from
// its start to the end of finish(). Dies unless every fix is stored.
// `mark` is called with true right before the writer starts and with false
// once it has finished.
template <typename Mark>
double drain_round(const DatabaseConfig& config, MYSQL* admin, int fixes, Mark&& mark) {
  tervald::test::TempDir dir;
  auto file = tervald::db::BacklogFile::open(dir.file("drain.sqlite3"), "bench", 1ull << 32);
  if (!file) die(file.error().report());
  std::vector<tervald::gps::GpsFix> chunk;
  for (int i = 0; i < fixes; ++i) {
    tervald::gps::GpsFix fix = fix_number(i);
    fix.fix_key = 0x5EED'0000'0000'0000ull + static_cast<std::uint64_t>(i);
    fix.captured_us = 1'780'000'000'000'000 + i * 100'000LL;
    fix.fix_time_us = fix.captured_us;
    chunk.push_back(fix);
    if (chunk.size() == 5000 || i + 1 == fixes) {
      if (auto r = (*file)->append(chunk); !r) die(r.error().report());
      chunk.clear();
    }
  }
  const long long before = tervald::bench::query_count(admin, "SELECT COUNT(*) FROM TrackHistory");
  auto db = tervald::db::TrackDb::connect(config);
  if (!db) die(db.error().report());
  tervald::db::WriterSettings settings;
  settings.database = config;
  settings.plane_id = "HB-ZKA";
  settings.backlog = std::move(*file);
  mark(true);
  const auto start = Clock::now();
  {
    tervald::db::TrackWriter writer(std::move(settings), std::move(*db));
    writer.finish(std::chrono::minutes(10));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mark(false);
  const long long after = tervald::bench::query_count(admin, "SELECT COUNT(*) FROM TrackHistory");
  if (after - before != fixes) {
    die(fmt::format("drain stored {} rows of {}", after - before, fixes));
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_path = std::getenv("TERVALD_DB_ENV");
  if (env_path == nullptr) {
    fmt::print(stderr, "usage: TERVALD_DB_ENV=DIR/env bench_db [rows_per_round] [rounds]\n");
    return 2;
  }
  const int rows = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  const int drain_fixes = argc > 3 ? std::atoi(argv[3]) : 100000;
  if (rows <= 0 || rounds < 0) die("rows must be positive and rounds not negative");

  DatabaseConfig config = read_env(env_path);
  const MysqlHandle admin(open_bare(config));
  config.database = fmt::format("bench_{}", getpid());
  run_sql(admin.get(), fmt::format("CREATE DATABASE `{}`", config.database));

  auto db = tervald::db::TrackDb::connect(config);
  if (!db) die(db.error().report());
  if (auto r = db->create_tables(); !r) die(r.error().report());

  const MysqlHandle bare(open_bare(config));
  const StmtHandle stmt = tervald::bench::prepare_track_insert(bare.get());

  // Warm-up: first connection use, statement preparation, buffer pool.
  track_db_round(*db, rows / 10 + 1);
  bare_round(stmt.get(), rows / 10 + 1);

  // Many short alternating rounds: the ratio of two neighbouring rounds sees
  // the same server and machine load, so its median is steadier than a ratio
  // of two long runs on a shared machine.
  // Client processor time per row shows the handle's own cost apart from
  // the server's.
  std::vector<double> track_rates, bare_rates, ratios;
  double cpu_track = 0, cpu_bare = 0;
  const auto timed = [](double& cpu, auto&& round) {
    const double before = cpu_seconds();
    const double wall = round();
    cpu += cpu_seconds() - before;
    return wall;
  };
  for (int round = 0; round < rounds; ++round) {
    const auto track_db = [&] { return track_db_round(*db, rows); };
    const auto bare_loop = [&] { return bare_round(stmt.get(), rows); };
    double t_track = 0, t_bare = 0;
    if (round % 2 == 0) {
      t_track = timed(cpu_track, track_db);
      t_bare = timed(cpu_bare, bare_loop);
    } else {
      t_bare = timed(cpu_bare, bare_loop);
      t_track = timed(cpu_track, track_db);
    }
    track_rates.push_back(rows / t_track);
    bare_rates.push_back(rows / t_bare);
    ratios.push_back(t_bare / t_track);
  }
  if (rounds > 0) {
    const double track = median(track_rates), base = median(bare_rates);
    fmt::print("{} rounds of {} rows each way, server {}:{}\n", rounds, rows, config.host,
               config.port);
    fmt::print("TrackDb::insert_track  median {:8.0f} rows/s ({:.1f} us/row)\n", track,
               1e6 / track);
    fmt::print("bare prepared INSERT   median {:8.0f} rows/s ({:.1f} us/row)\n", base, 1e6 / base);
    const double total_rows = static_cast<double>(rows) * rounds;
    fmt::print("client CPU per row     TrackDb {:.1f} us, bare {:.1f} us\n",
               cpu_track / total_rows * 1e6, cpu_bare / total_rows * 1e6);
    fmt::print(
        "ratio TrackDb/bare     median of per-round ratios {:.3f} (ratio of medians {:.3f})\n",
        median(ratios), track / base);
  }

  if (drain_fixes > 0) {
    const MysqlHandle scratch(open_bare(config));
    const double bare_before = rows / bare_round(stmt.get(), rows);
    const char* server_pid_text = std::getenv("TERVALD_SERVER_PID");
    const long server_pid = server_pid_text != nullptr ? std::atol(server_pid_text) : 0;
    double client_cpu = 0, server_cpu = 0;
    const double drain_s = drain_round(config, scratch.get(), drain_fixes, [&](bool start) {
      const double sign = start ? -1 : 1;
      client_cpu += sign * cpu_seconds();
      if (server_pid > 0) server_cpu += sign * tervald::bench::process_cpu_seconds(server_pid);
    });
    const double bare_after = rows / bare_round(stmt.get(), rows);
    const double bare_rate = (bare_before + bare_after) / 2;
    const double drain_rate = drain_fixes / drain_s;
    fmt::print("backlog drain          {} fixes in {:.2f} s: {:8.0f} fixes/s\n", drain_fixes,
               drain_s, drain_rate);
    fmt::print("bare prepared INSERT   {:8.0f} rows/s before, {:.0f} after\n", bare_before,
               bare_after);
    fmt::print("ratio drain/bare       {:.1f}\n", drain_rate / bare_rate);
    // Which side limits the drain: the writer reading the file and binding
    // rows, or the server inserting them.
    fmt::print("drain CPU per fix      writer {:.1f} us", client_cpu / drain_fixes * 1e6);
    if (server_pid > 0) fmt::print(", server {:.1f} us", server_cpu / drain_fixes * 1e6);
    fmt::print("\n");
  }

  db->close();
  run_sql(admin.get(), fmt::format("DROP DATABASE `{}`", config.database));
  return 0;
}
