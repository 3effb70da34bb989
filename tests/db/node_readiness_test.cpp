/*
 * Feeds lists of "name=value" status lines to two functions: one returns why a node must not take
 * writes, with an empty string meaning it may, and the other tells whether the node belongs to a
 * cluster. Both get the same lines, and their order does not matter.
 */
#include "db/node_readiness.h"

#include <gtest/gtest.h>

namespace tervald::db {
namespace {

TEST(NodeReadiness, OnlyASyncedReadyClusterNodeOrAPlainServerTakesWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string reason;
    bool cluster;
  };
  // wsrep_on decides first: absent or OFF means a plain server, which is ready even with
  // wsrep_ready=OFF. With it ON, both wsrep_ready=ON and the state Synced are needed, so a donor
  // is refused although ready. Missing values are reported as "unknown" and refused.
  const Case cases[] = {
      {"server without wsrep", {}, "", false},
      {"wsrep compiled in, off", {"wsrep_on=OFF", "wsrep_ready=OFF"}, "", false},
      {"synced node",
       {"wsrep_on=ON", "wsrep_ready=ON", "wsrep_local_state_comment=Synced"},
       "",
       true},
      {"lines in another order",
       {"wsrep_local_state_comment=Synced", "wsrep_ready=ON", "wsrep_on=ON"},
       "",
       true},
      {"joining",
       {"wsrep_on=ON", "wsrep_ready=OFF", "wsrep_local_state_comment=Joining: receiving State Transfer"},
       "not ready: wsrep_ready is OFF, state Joining: receiving State Transfer",
       true},
      {"donor, ready but desynced",
       {"wsrep_on=ON", "wsrep_ready=ON", "wsrep_local_state_comment=Donor/Desynced"},
       "not ready: wsrep_ready is ON, state Donor/Desynced",
       true},
      {"non-primary",
       {"wsrep_on=ON", "wsrep_ready=OFF", "wsrep_local_state_comment=Initialized"},
       "not ready: wsrep_ready is OFF, state Initialized",
       true},
      {"status missing", {"wsrep_on=ON"}, "not ready: wsrep_ready is unknown, state unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_not_ready_reason(c.lines), c.reason);
    EXPECT_EQ(is_cluster_node(c.lines), c.cluster);
  }
}

}  // namespace
}  // namespace tervald::db
