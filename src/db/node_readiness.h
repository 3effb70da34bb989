// Whether a server that answers may take writes: a Galera node must be in
// the primary component and synced; a server without Galera always may.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tervald::db {

// One column of "name=value" lines (names in lower case) for wsrep_on,
// wsrep_ready and wsrep_local_state_comment; a server without Galera returns
// wsrep_on=OFF or nothing at all.
inline constexpr std::string_view kNodeReadinessQuery =
    "SELECT CONCAT(LOWER(VARIABLE_NAME), '=', VARIABLE_VALUE) "
    "FROM information_schema.GLOBAL_VARIABLES WHERE VARIABLE_NAME = 'WSREP_ON' "
    "UNION ALL "
    "SELECT CONCAT(LOWER(VARIABLE_NAME), '=', VARIABLE_VALUE) "
    "FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME IN ('WSREP_READY', 'WSREP_LOCAL_STATE_COMMENT')";

// Empty when the node may take writes, else why not ("not ready: wsrep_ready
// is OFF, state Donor/Desynced"). `lines` is what kNodeReadinessQuery returned.
std::string node_not_ready_reason(const std::vector<std::string>& lines);

// True when `lines` (from kNodeReadinessQuery) say wsrep_on=ON: the server is
// a Galera node, ready or not.
bool is_cluster_node(const std::vector<std::string>& lines);

}  // namespace tervald::db
