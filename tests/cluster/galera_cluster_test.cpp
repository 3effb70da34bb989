// The test cluster itself: every node is Synced, a row written on one node is
// on every node, and a node killed with -9 comes back by an incremental
// transfer with the rows written while it was down.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/galera_cluster.h"
#include "support/test_database.h"

namespace tervald::test {
namespace {

std::string count_on(const DbServerEnv& node, const std::string& table) {
  SqlClient sql(node.config());
  return sql.value(fmt::format("SELECT COUNT(*) FROM {}", table)).value_or("NULL");
}

TEST(GaleraCluster, RowsReachEveryNodeAndACrashedNodeCatchesUp) {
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
  }

  SqlClient first(cluster.node(0).config());
  first.query("DROP TABLE IF EXISTS cluster_smoke");
  first.query("CREATE TABLE cluster_smoke (id INT PRIMARY KEY AUTO_INCREMENT, v INT)");
  first.query("INSERT INTO cluster_smoke (v) VALUES (1), (2)");

  ASSERT_TRUE(cluster.kill(2));
  // The survivors keep their quorum and take writes once node 3 is dropped.
  first.query("INSERT INTO cluster_smoke (v) VALUES (3)");
  ASSERT_TRUE(cluster.restart(2));
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(count_on(cluster.node(i), "cluster_smoke"), "3");
  }
  first.query("DROP TABLE cluster_smoke");
}

}  // namespace
}  // namespace tervald::test
