#include "db/node_readiness.h"

#include <gtest/gtest.h>

namespace tervald::db {
namespace {

TEST(NodeReadiness, OnlyASyncedReadyClusterNodeOrAPlainServerTakesWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string reason;
  };
  const Case cases[] = {
      {"server without wsrep", {}, ""},
      {"wsrep compiled in, off", {"wsrep_on=OFF", "wsrep_ready=OFF"}, ""},
      {"synced node",
       {"wsrep_on=ON", "wsrep_ready=ON", "wsrep_local_state_comment=Synced"},
       ""},
      {"lines in another order",
       {"wsrep_local_state_comment=Synced", "wsrep_ready=ON", "wsrep_on=ON"},
       ""},
      {"joining",
       {"wsrep_on=ON", "wsrep_ready=OFF", "wsrep_local_state_comment=Joining: receiving State Transfer"},
       "not ready: wsrep_ready is OFF, state Joining: receiving State Transfer"},
      {"donor, ready but desynced",
       {"wsrep_on=ON", "wsrep_ready=ON", "wsrep_local_state_comment=Donor/Desynced"},
       "not ready: wsrep_ready is ON, state Donor/Desynced"},
      {"non-primary",
       {"wsrep_on=ON", "wsrep_ready=OFF", "wsrep_local_state_comment=Initialized"},
       "not ready: wsrep_ready is OFF, state Initialized"},
      {"status missing", {"wsrep_on=ON"}, "not ready: wsrep_ready is unknown, state unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_not_ready_reason(c.lines), c.reason);
  }
}

}  // namespace
}  // namespace tervald::db
