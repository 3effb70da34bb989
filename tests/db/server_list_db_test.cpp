// A list of servers and a Status row of one's own, against the shared test
// server: the first server that answers is used, and each daemon keeps to
// its own Status row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_address.h"
#include "db/track_db.h"
#include "db_test_helpers.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace tervald::db {
namespace {

using test::LogCapture;
using test::ScratchDatabase;
using test::SqlRows;

// A local port nothing listens on (the test server picks ports far from it).
constexpr std::uint16_t kDeadPort = 1;

TEST(ServerListDb, FirstServersDownAtStartTheNextIsUsedAndNamed) {
  ScratchDatabase scratch;
  DatabaseConfig config = scratch.config();
  const std::string live = fmt::format("127.0.0.1:{}", config.port);
  config.hosts = {fmt::format("127.0.0.1:{}", kDeadPort), "[::1]:1", live};
  config.server_use = std::make_shared<ServerUse>();
  LogCapture capture("trace");

  Result<TrackDb> db = TrackDb::connect(config);
  ASSERT_TRUE(db) << db.error().report();
  ASSERT_TRUE(db->create_tables());
  ASSERT_TRUE(db->insert_track(test::ubx_fix()));
  db->close();
  // One move, past both servers that were down, as the one WARN says.
  EXPECT_EQ(config.server_use->failovers.load(), 1u);
  EXPECT_EQ(config.server_use->current.load(), 2u);

  const std::vector<std::string> warns = capture.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u) << testing::PrintToString(warns);
  EXPECT_EQ(warns[0].rfind(fmt::format("database server 127.0.0.1:{} unavailable (", kDeadPort), 0),
            0u)
      << warns[0];
  EXPECT_NE(warns[0].find(", now using " + live), std::string::npos) << warns[0];
  EXPECT_EQ(capture.count(fmt::format("connected to MariaDB {}/{}", live, config.database)), 1u);
  EXPECT_EQ(scratch.sql().value("SELECT COUNT(*) FROM TrackHistory"), "1");
  test::expect_not_logged(capture, {config.password});
}

TEST(ServerListDb, NoServerAnswersNamesEveryServerButNoPassword) {
  DatabaseConfig config = test::shared_test_server().config();
  config.password = "s3cret-Pw";
  config.hosts = {"127.0.0.1:1", "127.0.0.1:2"};
  Result<TrackDb> db = TrackDb::connect(config);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to connect to MariaDB");
  const std::vector<std::string> chain = db.error().chain();
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[1], "no database server is available (tried 127.0.0.1:1, 127.0.0.1:2)");
  test::expect_not_shown(db.error(), {config.password});
}

TEST(ServerListDb, EachDaemonWritesItsOwnStatusRow) {
  ScratchDatabase scratch;
  DatabaseConfig config = scratch.config();
  Result<TrackDb> standard = TrackDb::connect(config);
  ASSERT_TRUE(standard) << standard.error().report();
  ASSERT_TRUE(standard->create_tables());
  config.status_id = 7;
  Result<TrackDb> own = TrackDb::connect(config);
  ASSERT_TRUE(own) << own.error().report();

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(standard->write_status(fmt::format("a{}", round), "D-AAAA"));
    ASSERT_TRUE(own->write_status(fmt::format("b{}", round), "D-BBBB"));
  }
  EXPECT_EQ(scratch.sql().query("SELECT id, status, PlaneID FROM Status ORDER BY id"),
            (SqlRows{{"2", "a1", "D-AAAA"}, {"7", "b1", "D-BBBB"}}));
}

}  // namespace
}  // namespace tervald::db
