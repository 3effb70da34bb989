// Track inserts through TrackDb::insert_track against a bare Connector/C
// prepared-INSERT loop (the limit for one awaited row at a time), on the same
// server and table, in interleaved rounds so that drift hits both alike.
//
//   TERVALD_DB_ENV=DIR/env bench_db [rows_per_round] [rounds]
//
// DIR/env is written by scripts/mariadb-server; bench/run-bench-db starts a
// private server and runs this.
#include <fmt/format.h>
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/statements.h"
#include "db/track_db.h"
#include "gps/gps_fix.h"

namespace {

using tervald::db::DatabaseConfig;
using tervald::db::detail::MysqlHandle;
using tervald::db::detail::StmtHandle;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& text) {
  fmt::print(stderr, "bench_db: {}\n", text);
  std::exit(1);
}

DatabaseConfig read_env(const char* path) {
  std::ifstream in(path);
  if (!in) die(fmt::format("could not read {}", path));
  std::map<std::string, std::string> v;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  DatabaseConfig c;
  c.host = v["TERVALD_DB_HOST"];
  c.port = static_cast<std::uint16_t>(std::stoi(v["TERVALD_DB_PORT"]));
  c.user = v["TERVALD_DB_USER"];
  c.password = v["TERVALD_DB_PASSWORD"];
  c.database = v["TERVALD_DB_NAME"];
  return c;
}

// A client handle with the options TrackDb uses (TCP, utf8mb4, found rows).
MYSQL* open_bare(const DatabaseConfig& c) {
  MYSQL* m = mysql_init(nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(), c.database.c_str(),
                         c.port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
    die(fmt::format("bare connect failed: {}", mysql_error(m)));
  }
  return m;
}

void run_sql(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    die(fmt::format("{} failed: {}", sql, mysql_error(m)));
  }
}

tervald::gps::GpsFix fix_number(int i) {
  tervald::gps::GpsFix f;
  f.lat = 47.5 + i * 1e-6;
  f.lon = 8.25 + i * 1e-6;
  f.alt = 512.25;
  f.sats = 14;
  f.fixqual = 3;
  f.rxname = "HB-ZKA";
  f.crc = true;
  f.agl = 101.5;
  f.protocol = "ubx";
  f.hacc = 1234.0;
  f.vacc = 2345.0;
  f.speed = 61.5;
  f.heading = 271.25;
  f.pdop = 1.5;
  return f;
}

double track_db_round(tervald::db::TrackDb& db, int rows) {
  const auto start = Clock::now();
  for (int i = 0; i < rows; ++i) {
    tervald::Result<void> r = db.insert_track(fix_number(i));
    if (!r) die(r.error().report());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same statement and values, bound once; only the varying doubles change.
double bare_round(MYSQL_STMT* stmt, int rows) {
  MYSQL_TIME now{};
  now.year = 2026, now.month = 4, now.day = 3, now.hour = 14, now.minute = 5, now.second = 9;
  now.second_part = 123456;
  now.time_type = MYSQL_TIMESTAMP_DATETIME;
  tervald::gps::GpsFix f = fix_number(0);
  std::int32_t sats = 14, fixqual = 3;
  signed char crc = 1;
  double hacc = *f.hacc, vacc = *f.vacc, speed = *f.speed, heading = *f.heading, pdop = *f.pdop;
  std::array<MYSQL_BIND, 19> b{};
  const auto set = [&](int i, enum_field_types t, void* p, unsigned long len = 0) {
    b[i].buffer_type = t;
    b[i].buffer = p;
    b[i].buffer_length = len;
  };
  set(0, MYSQL_TYPE_DATETIME, &now);
  set(1, MYSQL_TYPE_DATETIME, &now);
  set(2, MYSQL_TYPE_DOUBLE, &f.lat);
  set(3, MYSQL_TYPE_DOUBLE, &f.lon);
  set(4, MYSQL_TYPE_DOUBLE, &f.alt);
  set(5, MYSQL_TYPE_LONG, &sats);
  set(6, MYSQL_TYPE_LONG, &fixqual);
  set(7, MYSQL_TYPE_STRING, f.rxname.data(), f.rxname.size());
  set(8, MYSQL_TYPE_TINY, &crc);
  set(9, MYSQL_TYPE_DOUBLE, &f.lon);
  set(10, MYSQL_TYPE_DOUBLE, &f.lat);
  set(11, MYSQL_TYPE_DOUBLE, &f.agl);
  set(12, MYSQL_TYPE_STRING, f.protocol.data(), f.protocol.size());
  set(13, MYSQL_TYPE_NULL, nullptr);
  set(14, MYSQL_TYPE_DOUBLE, &hacc);
  set(15, MYSQL_TYPE_DOUBLE, &vacc);
  set(16, MYSQL_TYPE_DOUBLE, &speed);
  set(17, MYSQL_TYPE_DOUBLE, &heading);
  set(18, MYSQL_TYPE_DOUBLE, &pdop);
  if (mysql_stmt_bind_param(stmt, b.data()) != 0) die(mysql_stmt_error(stmt));

  const auto start = Clock::now();
  for (int i = 0; i < rows; ++i) {
    f.lat = 47.5 + i * 1e-6;
    f.lon = 8.25 + i * 1e-6;
    if (mysql_stmt_execute(stmt) != 0) die(mysql_stmt_error(stmt));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process (user + system), seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  if (rows <= 0 || rounds <= 0) die("rows and rounds must be positive");

  DatabaseConfig config = read_env(env_path);
  const MysqlHandle admin(open_bare(config));
  config.database = fmt::format("bench_{}", getpid());
  run_sql(admin.get(), fmt::format("CREATE DATABASE `{}`", config.database));

  auto db = tervald::db::TrackDb::connect(config);
  if (!db) die(db.error().report());
  if (auto r = db->create_tables(); !r) die(r.error().report());

  const MysqlHandle bare(open_bare(config));
  const StmtHandle stmt(mysql_stmt_init(bare.get()));
  const std::string_view text = tervald::db::detail::kInsertTrack;
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) {
    die(mysql_stmt_error(stmt.get()));
  }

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
  const double track = median(track_rates), base = median(bare_rates);
  fmt::print("{} rounds of {} rows each way, server {}:{}\n", rounds, rows, config.host,
             config.port);
  fmt::print("TrackDb::insert_track  median {:8.0f} rows/s ({:.1f} us/row)\n", track, 1e6 / track);
  fmt::print("bare prepared INSERT   median {:8.0f} rows/s ({:.1f} us/row)\n", base, 1e6 / base);
  const double total_rows = static_cast<double>(rows) * rounds;
  fmt::print("client CPU per row     TrackDb {:.1f} us, bare {:.1f} us\n",
             cpu_track / total_rows * 1e6, cpu_bare / total_rows * 1e6);
  fmt::print("ratio TrackDb/bare     median of per-round ratios {:.3f} (ratio of medians {:.3f})\n",
             median(ratios), track / base);

  db->close();
  run_sql(admin.get(), fmt::format("DROP DATABASE `{}`", config.database));
  return 0;
}
