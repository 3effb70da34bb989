// The metrics file as a Prometheus scraper reads it: parsed by the client
// library's own parser, its values checked against what the run did.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/build_info.h"
#include "daemon_run.h"
#include "gps/fix_check.h"
#include "support/fifo_feeder.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

const std::string kSim = TERVALD_TEST_DATA_DIR "/receivers/m9-nmea-only.log";
constexpr double kSimFixes = 61;

// Every sample of the file at `path`, keyed "name{label=value,...}", as
// python3-prometheus-client parses it; a parse failure fails the test.
std::map<std::string, double> parse_metrics(const std::string& path) {
  const ProcessResult r =
      run_process({"/usr/bin/python3", "-c",
                   "import sys\n"
                   "from prometheus_client.parser import text_string_to_metric_families\n"
                   "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                   "    for s in f.samples:\n"
                   "        labels = ','.join(f'{k}={v}' for k, v in sorted(s.labels.items()))\n"
                   "        print(f'{s.name}{{{labels}}} {s.value!r}')\n",
                   path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MetricsFile, ValuesMatchTheRunWithAndWithoutTheDatabase) {
  struct Case {
    std::string name;
    bool server_up;
  };
  for (const Case& c : {Case{"stored", true}, Case{"outage", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    TempDir dir;
    db::DatabaseConfig database = db.config();
    ConfigOptions options;
    if (c.server_up) {
      // The first server of the list is down: one failover at the start.
      options.hosts = {"127.0.0.1:1", fmt::format("{}:{}", database.host, database.port)};
    } else {
      database.port = 1;  // refused: an outage
    }
    const std::string conf = write_config(dir, database, options);
    const std::string textfile = dir.file("tervald.prom");
    {
      std::ofstream append(conf, std::ios::app);
      append << fmt::format("[metrics]\ntextfile = \"{}\"\n", textfile);
    }
    const ProcessResult r = run_process(
        daemon_argv({"-c", conf, "--sim", kSim, "--simdelay", "0", "--nmea-only"}), daemon_env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    auto m = parse_metrics(textfile);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[fmt::format("tervald_build_info{{version={}}}", build::version_text())], 1);
    EXPECT_EQ(m["tervald_fixes_captured_total{kind=nmea}"], kSimFixes);
    EXPECT_EQ(m["tervald_fixes_captured_total{kind=ubx}"], 0);
    EXPECT_EQ(m["tervald_receiver_mode{mode=replay}"], 1);
    EXPECT_EQ(m["tervald_last_fix_type{}"], 2);  // GGA quality: DGPS
    EXPECT_GT(m["tervald_last_fix_satellites{}"], 0);
    EXPECT_GT(m["tervald_last_fix_timestamp_seconds{}"], 1.7e9);
    EXPECT_EQ(m["tervald_fixes_refused_total{}"], 0);
    // One series per reason, none of which this flight has.
    double rejected = 0;
    std::size_t reasons = 0;
    for (const auto& [series, value] : m) {
      if (series.rfind("tervald_fixes_rejected_total{reason=", 0) != 0) continue;
      ++reasons;
      rejected += value;
    }
    EXPECT_EQ(reasons, gps::kFixFaults);
    EXPECT_EQ(rejected, 0);
    // No tile in the configured directory: the flight's are missing.
    EXPECT_EQ(m["tervald_terrain_tiles{}"], 0);
    EXPECT_GE(m["tervald_terrain_tiles_missing{}"], 1);
    EXPECT_EQ(m["tervald_fixes_stored_total{kind=ubx}"], 0);
    if (c.server_up) {
      EXPECT_EQ(m["tervald_fixes_stored_total{kind=nmea}"],
                static_cast<double>(count_rows(db.sql())));
      EXPECT_EQ(m["tervald_fixes_stored_total{kind=nmea}"], kSimFixes);
      EXPECT_EQ(m["tervald_database_failovers_total{}"], 1);
      EXPECT_EQ(m["tervald_backlog_fixes{}"], 0);
      EXPECT_EQ(m["tervald_backlog_bytes{}"], 0);
      EXPECT_FALSE(m.contains("tervald_backlog_oldest_fix_timestamp_seconds{}"));
      EXPECT_EQ(m["tervald_database_up{}"], 1);
      // Every stored fix in the histogram, and within the outermost bucket.
      EXPECT_EQ(m["tervald_capture_to_commit_seconds_count{}"], kSimFixes);
      EXPECT_EQ(m["tervald_capture_to_commit_seconds_bucket{le=3600}"], kSimFixes);
      EXPECT_GT(m["tervald_capture_to_commit_seconds_sum{}"], 0);
    } else {
      // Every fix waits in the backlog file for the next start.
      EXPECT_EQ(m["tervald_fixes_stored_total{kind=nmea}"], 0);
      EXPECT_EQ(m["tervald_database_failovers_total{}"], 0);
      EXPECT_EQ(m["tervald_backlog_fixes{}"], kSimFixes);
      // At least the fixed part of each row, at most a few hundred bytes each.
      EXPECT_GT(m["tervald_backlog_bytes{}"], kSimFixes * 50);
      EXPECT_LT(m["tervald_backlog_bytes{}"], kSimFixes * 1000);
      EXPECT_EQ(m["tervald_database_up{}"], 0);
      EXPECT_EQ(m["tervald_capture_to_commit_seconds_count{}"], 0);
    }
    // Written whole: no temporary file is left beside it.
    EXPECT_FALSE(std::filesystem::exists(textfile + ".tmp"));
  }
}

// While the database is away the file, rewritten as the run goes on, counts
// the fixes waiting in the backlog.
TEST(MetricsFile, CountsTheBacklogDuringAnOutage) {
  TempDir dir;
  db::DatabaseConfig nobody = shared_test_server().config();
  nobody.port = 1;  // refused: an outage
  const std::string conf = write_config(dir, nobody, {});
  const std::string textfile = dir.file("tervald.prom");
  {
    std::ofstream append(conf, std::ios::app);
    append << fmt::format("[metrics]\ntextfile = \"{}\"\n", textfile);
  }
  // The whole flight, then a source that stays open: the run goes on.
  const std::string fifo = dir.file("gps.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string log = read_file(kSim);
  const std::time_t started_unix_s = std::time(nullptr);
  FifoFeeder feeder(fifo, std::vector<std::uint8_t>(log.begin(), log.end()), true);
  Process daemon(daemon_argv({"-c", conf, "--sim", fifo, "--simdelay", "0", "--nmea-only"}),
                 daemon_env());

  std::map<std::string, double> m;
  EXPECT_TRUE(wait_until(
      [&] {
        if (!std::filesystem::exists(textfile)) return false;
        m = parse_metrics(textfile);
        return m["tervald_fixes_captured_total{kind=nmea}"] == kSimFixes &&
               m["tervald_backlog_fixes{}"] == kSimFixes;
      },
      30s, 1s))
      << daemon.so_far();
  EXPECT_EQ(m["tervald_database_up{}"], 0);
  EXPECT_EQ(m["tervald_fixes_stored_total{kind=nmea}"], 0);
  // The first fix of the flight is the oldest waiting: read in this run,
  // no later than the last one.
  const double oldest = m["tervald_backlog_oldest_fix_timestamp_seconds{}"];
  EXPECT_GE(oldest, static_cast<double>(started_unix_s));
  EXPECT_LE(oldest, m["tervald_last_fix_timestamp_seconds{}"]);
  daemon.signal(SIGINT);
  const auto r = daemon.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out;
}

}  // namespace
}  // namespace tervald::test
