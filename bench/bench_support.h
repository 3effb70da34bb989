// What the benchmarks share: the bare Connector/C prepared-INSERT loop that
// the database and pipeline benchmarks measure against (the limit for one
// awaited row at a time), and the small helpers around the runs. Header
// only: every benchmark is one program.
//
// Failures end the program with "<program>: <text>" on standard error; a
// benchmark has nobody to hand an error to.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <fmt/format.h>
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/database_config.h"
#include "db/statements.h"
#include "gps/gps_fix.h"
#include "support/process.h"

namespace tervald::bench {

[[noreturn]] inline void die(const std::string& text) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, text);
  std::exit(1);
}

// The server's settings from DIR/env as scripts/mariadb-server writes it.
inline db::DatabaseConfig read_env(const char* path) {
  std::ifstream in(path);
  if (!in) die(fmt::format("could not read {}", path));
  std::map<std::string, std::string> v;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  db::DatabaseConfig c;
  c.host = v["TERVALD_DB_HOST"];
  c.port = static_cast<std::uint16_t>(std::stoi(v["TERVALD_DB_PORT"]));
  c.user = v["TERVALD_DB_USER"];
  c.password = v["TERVALD_DB_PASSWORD"];
  c.database = v["TERVALD_DB_NAME"];
  return c;
}

// A client handle with the options TrackDb uses (TCP, utf8mb4, found rows).
inline MYSQL* open_bare(const db::DatabaseConfig& c) {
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

inline void run_sql(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    die(fmt::format("{} failed: {}", sql, mysql_error(m)));
  }
}

// The single integer a one-row, one-column query gives.
inline long long query_count(MYSQL* m, const std::string& sql) {
  run_sql(m, sql);
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) die(fmt::format("{} gave no result: {}", sql, mysql_error(m)));
  const MYSQL_ROW row = mysql_fetch_row(res);
  const long long n = row != nullptr && row[0] != nullptr ? std::atoll(row[0]) : -1;
  mysql_free_result(res);
  if (n < 0) die(fmt::format("{} gave no number", sql));
  return n;
}

// The one-row TrackHistory INSERT of the first release: the baseline.
inline constexpr std::string_view kBareInsertTrack =
    "INSERT INTO TrackHistory\n"
    "            (dtime, utctime, lat, lon, alt, sats, fixqual, rxname, crc,\n"
    "             latlon, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop)\n"
    "         VALUES\n"
    "            (?, ?, ?, ?, ?, ?, ?, ?, ?,\n"
    "             ST_GeomFromText(CONCAT('POINT(', ?, ' ', ?, ')')), ?, ?, ?, ?, ?, ?, ?, ?)";

// The baseline INSERT, prepared on `m`.
inline db::StmtHandle prepare_track_insert(MYSQL* m) {
  db::StmtHandle stmt(mysql_stmt_init(m));
  const std::string_view text = kBareInsertTrack;
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) {
    die(mysql_stmt_error(stmt.get()));
  }
  return stmt;
}

// A UBX fix with every column filled; `i` moves the position a little.
inline gps::GpsFix fix_number(int i) {
  gps::GpsFix f;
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

// Executes `stmt` (prepare_track_insert) `rows` times, each awaited; wall
// seconds of the loop. The same values are bound once; only the varying
// doubles change.
inline double bare_round(MYSQL_STMT* stmt, int rows) {
  using Clock = std::chrono::steady_clock;
  MYSQL_TIME now{};
  now.year = 2026, now.month = 4, now.day = 3, now.hour = 14, now.minute = 5, now.second = 9;
  now.second_part = 123456;
  now.time_type = MYSQL_TIMESTAMP_DATETIME;
  gps::GpsFix f = fix_number(0);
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
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Processor seconds used so far by process `pid` (user and system), from
// /proc; dies when it cannot be read.
inline double process_cpu_seconds(long pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const std::string stat = tervald::test::read_file(path);
  // Fields after the command name, which may hold spaces and parentheses:
  // utime and stime are fields 14 and 15.
  const std::size_t name_end = stat.rfind(')');
  unsigned long long utime = 0, stime = 0;
  if (name_end == std::string::npos ||
      std::sscanf(stat.c_str() + name_end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2) {
    die(fmt::format("cannot read {}", path));
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The upper median (the middle of an odd count); `v` must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine's load when a run starts and ends, printed beside the figures
// so that a reader can tell a busy machine from a slow program.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace tervald::bench
