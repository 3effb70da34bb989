// The client against a real Galera cluster: a node that answers but is not
// synced counts as down, a node's connection sends no bulk executions, and
// a node killed with -9 under a live TrackDb makes it go on with the next
// node of its list. The cluster itself: a crashed node comes back by an
// incremental transfer with the rows written meanwhile.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "db/connection.h"
#include "db/db_address.h"
#include "db/track_db.h"
#include "support/galera_cluster.h"
#include "support/log_capture.h"
#include "support/test_database.h"
#include "db/db_test_helpers.h"

namespace tervald::test {
namespace {

// A database of its own on the cluster, created through node 1.
db::DatabaseConfig fresh_database(const GaleraCluster& cluster, const std::string& name) {
  EXPECT_TRUE(create_database_on_every_node(cluster.nodes(), name));
  db::DatabaseConfig config = cluster.node(0).config();
  config.database = name;
  return config;
}

std::string label(const DbServerEnv& node) { return fmt::format("127.0.0.1:{}", node.port); }

// The nodes in the order given, as a `hosts` list.
std::vector<std::string> hosts(const GaleraCluster& cluster, std::vector<std::size_t> order) {
  std::vector<std::string> out;
  for (std::size_t i : order) out.push_back(label(cluster.node(i)));
  return out;
}

TEST(GaleraCluster, EveryNodeIsSyncedAndADesyncedNodeCountsAsDown) {
  GaleraCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_EQ(cluster.size(), 3u);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(i);
    SqlClient sql(cluster.node(i).config());
    EXPECT_EQ(sql.query("SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE "
                        "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
                        "('WSREP_READY', 'WSREP_LOCAL_STATE_COMMENT', 'WSREP_CLUSTER_SIZE') "
                        "ORDER BY VARIABLE_NAME"),
              (SqlRows{{"wsrep_cluster_size", "3"},
                       {"wsrep_local_state_comment", "Synced"},
                       {"wsrep_ready", "ON"}}));
    // A node gets multi-row INSERTs, never bulk executions.
    Result<db::DbAddress> address = db::parse_address(db::build_address(cluster.node(i).config()));
    ASSERT_TRUE(address) << address.error().report();
    auto connection = db::detail::Connection::open(*address);
    ASSERT_TRUE(connection) << connection.error().report();
    EXPECT_EQ((*connection)->not_ready_reason(), "");
    EXPECT_FALSE((*connection)->bulk_inserts());
  }

  db::DatabaseConfig config = fresh_database(cluster, "cluster_ready");
  config.hosts = hosts(cluster, {0, 1});
  SqlClient first(cluster.node(0).config());
  first.query("SET GLOBAL wsrep_desync = ON");
  LogCapture capture("trace");
  Result<db::TrackDb> db = db::TrackDb::connect(config);
  first.query("SET GLOBAL wsrep_desync = OFF");
  ASSERT_TRUE(db) << db.error().report();
  db->close();
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{fmt::format(
                "database server {} unavailable (not ready: wsrep_ready is ON, state "
                "Donor/Desynced), now using {}",
                label(cluster.node(0)), label(cluster.node(1)))}));
  first.query("DROP DATABASE cluster_ready");
}

TEST(GaleraCluster, KilledNodeFailsOverToTheNextAndCatchesUpAfterRestart) {
  GaleraCluster cluster;
  ASSERT_TRUE(cluster.ok());
  db::DatabaseConfig config = fresh_database(cluster, "cluster_failover");
  config.hosts = hosts(cluster, {1, 2, 0});
  LogCapture capture("trace");
  Result<db::TrackDb> db = db::TrackDb::connect(config);
  ASSERT_TRUE(db) << db.error().report();
  ASSERT_TRUE(db->create_tables());
  ASSERT_TRUE(db->insert_track(ubx_fix()));

  ASSERT_TRUE(cluster.kill(1));
  // The dead node's connection is found closed, or fails once; the next
  // write goes to node 3.
  std::optional<Error> failed;
  int stored = 1;
  for (int i = 0; i < 3; ++i) {
    Result<void> r = db->insert_track(ubx_fix());
    if (r) ++stored;
    else if (!failed) failed = r.error();
  }
  EXPECT_GE(stored, 3);
  if (failed) test::expect_not_shown(*failed, {config.password});
  db->close();
  const std::vector<std::string> warns = capture.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u) << testing::PrintToString(warns);
  EXPECT_EQ(warns[0].rfind(fmt::format("database server {} unavailable (", label(cluster.node(1))), 0),
            0u) << warns[0];
  EXPECT_NE(warns[0].find(", now using " + label(cluster.node(2))), std::string::npos) << warns[0];
  test::expect_not_logged(capture, {config.password});

  ASSERT_TRUE(cluster.restart(1));
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(i);
    db::DatabaseConfig on_node = cluster.node(i).config();
    on_node.database = config.database;
    SqlClient sql(on_node);
    EXPECT_EQ(sql.value("SELECT COUNT(*) FROM TrackHistory"), std::to_string(stored));
  }
  SqlClient(cluster.node(0).config()).query("DROP DATABASE cluster_failover");
}

}  // namespace
}  // namespace tervald::test
