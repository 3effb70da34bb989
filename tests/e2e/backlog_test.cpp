// The backlog file as daemons meet it: shared by a replay started beside
// the service, and unusable while the database is away.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.h"
#include "support/test_database.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

const std::string kData = TERVALD_TEST_DATA_DIR "/receivers/";
// 61 GGA fixes.
const std::string kSim = kData + "m9-nmea-only.log";
constexpr long kSimFixes = 61;

// Same PlaneID, same backlog file: the replay keeps its backlog in memory,
// says whose file it is, and both store their fixes.
TEST(DaemonBacklog, ReplayBesideARunningDaemonKeepsItsBacklogInMemory) {
  ScratchDatabase db;
  TempDir dir;
  const std::string conf = write_config(dir, db.config(), {});
  const std::string file = (dir.path() / "backlog.sqlite3").string();
  Process service(daemon_argv({"-c", conf, "--sim", kSim, "--simdelay", "1000", "--nmea-only"}),
                  daemon_env());
  ASSERT_TRUE(service.wait_for_output("running in simulation mode", 20s)) << service.so_far();

  const ProcessResult replay = run_process(
      daemon_argv({"-c", conf, "--sim", kSim, "--simdelay", "0", "--nmea-only"}), daemon_env());
  ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
  const auto warnings = lines_starting(replay.out, "could not open backlog file ");
  ASSERT_EQ(warnings.size(), 1u) << replay.out;
  EXPECT_EQ(warnings[0].substr(31),
            fmt::format("could not open backlog file {}: it is in use by process {}; keeping the "
                        "backlog in memory (at most 512 MiB, lost when the daemon stops)",
                        file, service.pid()));
  EXPECT_EQ(lines_starting(replay.out, fmt::format("tervald-ng shutting down ({} fixes recorded)",
                                                   kSimFixes))
                .size(),
            1u)
      << replay.out;

  service.signal(SIGINT);
  const auto r = service.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out;
  EXPECT_EQ(r->out.find(" WARN "), std::string::npos) << r->out;
  EXPECT_GE(count_rows(db.sql()), kSimFixes);
}

// No database and no usable backlog file: what waits at the end is lost,
// said so once, and not counted as recorded.
TEST(DaemonBacklog, MemoryBacklogAtTheEndIsReportedLost) {
  TempDir dir;
  db::DatabaseConfig nobody = shared_test_server().config();
  nobody.port = 1;  // refused: an outage, not a wrong configuration
  ConfigOptions options;
  // A directory where the file should be.
  options.backlog_path = dir.file("taken");
  std::filesystem::create_directory(options.backlog_path);
  const std::string conf = write_config(dir, nobody, options);
  const ProcessResult r = run_process(
      daemon_argv({"-c", conf, "--sim", kSim, "--simdelay", "0", "--nmea-only"}), daemon_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_starting(r.out, "database unavailable: ").size(), 1u) << r.out;
  EXPECT_EQ(lines_starting(r.out, fmt::format("could not open backlog file {}", options.backlog_path))
                .size(),
            1u)
      << r.out;
  const auto messages = log_messages(r.out);
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       fmt::format("ERROR {} fixes lost: the database did not take them and the "
                                   "backlog is in memory",
                                   kSimFixes)),
            1)
      << r.out;
  EXPECT_EQ(r.out.find("stay in the backlog"), std::string::npos) << r.out;
  EXPECT_EQ(messages.back(), " INFO tervald-ng shutting down (0 fixes recorded)") << r.out;
}

}  // namespace
}  // namespace tervald::test
