// A private server is stopped and started under a live TrackDb: writes fail
// while it is gone and resume on the same handle once it is back.
#include <gtest/gtest.h>

#include "db/db_address.h"
#include "db/track_db.h"
#include "db_test_helpers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace tervald::db {
namespace {

TEST(TrackDbServerLoss, WritesFailWhileServerIsDownAndResumeOnTheSameHandle) {
  test::TempDir dir;
  test::PrivateDbServer server(dir.file("mariadb"));
  ASSERT_TRUE(server.start());
  const DatabaseConfig config = server.env().config();
  const std::vector<std::string> secrets = {config.password, build_address(config)};
  test::LogCapture capture("trace");

  Result<TrackDb> db = TrackDb::connect(config);
  ASSERT_TRUE(db) << db.error().report();
  ASSERT_TRUE(db->create_tables());
  ASSERT_TRUE(db->insert_track(test::ubx_fix()));
  ASSERT_TRUE(db->write_status("running", "HB-ZKA"));

  ASSERT_TRUE(server.stop());
  // The first write finds its connection lost, the later ones cannot open one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result<void> insert = db->insert_track(test::ubx_fix());
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error().message(), "failed to insert track record");
    EXPECT_GE(insert.error().depth(), 2u);
    test::expect_not_shown(insert.error(), secrets);
    Result<void> status = db->write_status("running", "HB-ZKA");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to update status");
    test::expect_not_shown(status.error(), secrets);
  }

  ASSERT_TRUE(server.start());
  ASSERT_EQ(server.env().port, config.port);
  {
    Result<void> insert = db->insert_track(test::nmea_fix());
    EXPECT_TRUE(insert) << insert.error().report();
    Result<void> status = db->write_status("running again", "HB-ZKA");
    EXPECT_TRUE(status) << status.error().report();
  }

  // A restart between two writes: the idle connection is dead, and the next
  // write must not be lost to it.
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start());
  {
    Result<void> insert = db->insert_track(test::ubx_fix());
    EXPECT_TRUE(insert) << insert.error().report();
    Result<void> status = db->write_status("after restart", "HB-ZKA");
    EXPECT_TRUE(status) << status.error().report();
  }
  db->close();

  test::SqlClient sql(config);
  EXPECT_EQ(sql.query("SELECT protocol FROM TrackHistory ORDER BY id"),
            (test::SqlRows{{"ubx"}, {"nmea"}, {"ubx"}}));
  EXPECT_EQ(sql.query("SELECT id, status FROM Status"), (test::SqlRows{{"2", "after restart"}}));
  test::expect_not_logged(capture, secrets);
}

}  // namespace
}  // namespace tervald::db
