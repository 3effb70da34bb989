// A private server with a small max_allowed_packet: a statement larger than
// that makes the server hang up, so batches are cut to fit it; a server that
// falls silent is not taken for one.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/db_address.h"
#include "db/backlog/memory_backlog.h"
#include "db/track_db.h"
#include "db/writer/track_writer.h"
#include "db_test_helpers.h"
#include "support/log_capture.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace tervald::db {
namespace {

using namespace std::chrono_literals;

// NMEA fixes (they carry their sentence: about 330 bytes a row) keyed 1..n,
// each with its number as altitude so that the order can be checked.
std::vector<gps::GpsFix> numbered_fixes(int n) {
  std::vector<gps::GpsFix> fixes;
  for (int i = 0; i < n; ++i) {
    gps::GpsFix fix = test::nmea_fix();
    fix.fix_key = 1 + static_cast<std::uint64_t>(i);
    fix.alt = i;
    fixes.push_back(fix);
  }
  return fixes;
}

// `config` reached through `proxy`.
DatabaseConfig through(const test::TcpProxy& proxy, DatabaseConfig config) {
  config.host = "127.0.0.1";
  config.port = proxy.port();
  return config;
}

TEST(TrackDbPacketSize, BatchesAreCutToTheServersMaxAllowedPacket) {
  test::TempDir dir;
  test::PrivateDbServer server(dir.file("mariadb"));
  ASSERT_TRUE(server.start());
  const DatabaseConfig config = server.env().config();
  test::SqlClient sql(config);
  ASSERT_TRUE(sql.ok());
  // Connections opened from now on take the server's smallest usual size.
  sql.query("SET GLOBAL max_allowed_packet = 65536");

  // NMEA fixes carry their sentence: 512 of them are far over 64 KiB.
  const std::vector<gps::GpsFix> fixes = numbered_fixes(2048);
  const std::span<const gps::GpsFix> all(fixes);
  test::LogCapture capture("info");
  Result<TrackDb> db = TrackDb::connect(config);
  ASSERT_TRUE(db) << db.error().report();
  ASSERT_TRUE(db->create_tables());

  // As bulk executions and as multi-row INSERTs.
  Result<std::uint64_t> bulk = db->insert_tracks(all.first(512));
  ASSERT_TRUE(bulk) << bulk.error().report();
  EXPECT_EQ(*bulk, 512u);
  Result<DbAddress> address = parse_address(build_address(config));
  ASSERT_TRUE(address) << address.error().report();
  auto connection = detail::Connection::open(*address);
  ASSERT_TRUE(connection) << connection.error().report();
  EXPECT_EQ((*connection)->max_allowed_packet(), 65536u);
  (*connection)->forbid_bulk_inserts();
  Result<std::uint64_t> rows = (*connection)->insert_tracks(all.subspan(512, 512));
  ASSERT_TRUE(rows) << rows.error().report();
  EXPECT_EQ(*rows, 512u);

  // The writer delivers a backlog in batches of 512 without an outage.
  auto backlog = std::make_unique<MemoryBacklog>(1ull << 30);
  ASSERT_TRUE(backlog->append(all.subspan(1024)));
  WriterSettings settings;
  settings.database = config;
  settings.plane_id = "HB-ZKA";
  settings.backlog = std::move(backlog);
  TrackWriter writer(std::move(settings), std::move(*db));
  writer.finish(60s);
  EXPECT_EQ(sql.value("SELECT COUNT(*) FROM TrackHistory"), "2048");
  EXPECT_EQ(sql.value("SELECT COUNT(*) FROM (SELECT alt, ROW_NUMBER() OVER (ORDER BY id) - 1 AS n "
                      "FROM TrackHistory) t WHERE alt <> n"),
            "0");
  EXPECT_EQ(capture.messages(log::Level::Error), std::vector<std::string>{});
  EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{});
}

// Something between the daemon and the server with a smaller limit than the
// server reports hangs up on a large statement: the statement size halves
// until the rows get through, each once and in order.
TEST(TrackDbPacketSize, AHangUpOnALargeStatementHalvesIt) {
  test::ScratchDatabase scratch;
  test::TcpProxy proxy(scratch.config().port);
  Result<TrackDb> db = TrackDb::connect(through(proxy, scratch.config()));
  ASSERT_TRUE(db) << db.error().report();
  ASSERT_TRUE(db->create_tables());
  proxy.hang_up_on_client_packets_over(32 * 1024);

  const std::vector<gps::GpsFix> fixes = numbered_fixes(1500);
  test::LogCapture capture("info");
  Result<std::uint64_t> first = db->insert_tracks(fixes);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(*first, 1500u);
  const std::uint64_t hang_ups = proxy.hang_ups();
  EXPECT_GE(hang_ups, 1u);
  // Halving, not a row at a time: 512 rows of about 330 bytes reach 32 KiB
  // in a few steps.
  EXPECT_LE(hang_ups, 4u);
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), hang_ups);
  // The size stays halved.
  Result<std::uint64_t> again = db->insert_tracks(fixes);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(proxy.hang_ups(), hang_ups);
  EXPECT_EQ(scratch.sql().value("SELECT COUNT(*) FROM TrackHistory"), "1500");
  EXPECT_EQ(scratch.sql().value("SELECT COUNT(*) FROM (SELECT alt, ROW_NUMBER() OVER (ORDER BY "
                                "id) - 1 AS n FROM TrackHistory) t WHERE alt <> n"),
            "0");
}

// A server that stops answering mid-insert is an outage, not a size limit:
// the insert fails once, and the next statements are not cut smaller.
TEST(TrackDbPacketSize, ASilentServerIsNoReasonToHalve) {
  test::ScratchDatabase scratch;
  test::TcpProxy proxy(scratch.config().port);
  Result<TrackDb> db = TrackDb::connect(through(proxy, scratch.config()));
  ASSERT_TRUE(db) << db.error().report();
  ASSERT_TRUE(db->create_tables());

  const std::vector<gps::GpsFix> fixes = numbered_fixes(6);
  // Its statements prepared, as on a connection that has stored before.
  ASSERT_TRUE(db->insert_tracks(std::span(fixes).first(2)));
  test::LogCapture capture("info");
  proxy.swallow_replies_on_open_connections();
  Result<std::uint64_t> lost = db->insert_tracks(fixes);
  ASSERT_FALSE(lost);
  EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{});
  // The rows go again on a new connection, whole, and are stored once.
  Result<std::uint64_t> again = db->insert_tracks(fixes);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{});
  EXPECT_EQ(scratch.sql().value("SELECT COUNT(*) FROM TrackHistory"), "6");
}

}  // namespace
}  // namespace tervald::db
