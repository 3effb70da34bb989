/*
 * Gives tests access to a running Galera cluster through a directory of per-node settings and a
 * helper script. The constructor reads the settings once; kill() and restart() hand a node number
 * to the script, and a non-zero exit becomes a test failure. create_database_on_every_node() works
 * over SQL connections alone and checks each node in turn.
 */
#include "support/galera_cluster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"

#ifndef TERVALD_TEST_GALERA_DIR
#error "TERVALD_TEST_GALERA_DIR must name the test cluster's directory"
#endif

namespace tervald::test {

namespace {

const char* const kClusterScript = TERVALD_SOURCE_DIR "/scripts/galera-cluster";

bool run_script(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv, {}, std::chrono::seconds(240));
  if (r.status != 0) {
    ADD_FAILURE() << "galera-cluster " << argv.at(1) << " failed (" << r.status << "): " << r.err;
    return false;
  }
  return true;
}

}  // namespace

GaleraCluster::GaleraCluster() : dir_(TERVALD_TEST_GALERA_DIR) {
  // Node directories are numbered from 1 without gaps: the first one whose settings cannot be read
  // ends the list, so node3 is not seen when node2 is missing.
  for (std::size_t i = 1;; ++i) {
    Result<DbServerEnv> env = read_server_env(fmt::format("{}/node{}", dir_, i));
    if (!env) break;
    nodes_.push_back(*env);
  }
  if (nodes_.empty()) {
    ADD_FAILURE() << "the test cluster in " << dir_
                  << " is not running (run the test through ctest, which starts it as the "
                     "fixture \"galera\")";
  }
}

bool GaleraCluster::kill(std::size_t i) const {
  // Callers count nodes from 0, the script from 1: index 0 is node 1.
  return run_script({kClusterScript, "kill", dir_, std::to_string(i + 1)});
}

bool GaleraCluster::restart(std::size_t i) const {
  return run_script({kClusterScript, "restart", dir_, std::to_string(i + 1)});
}

bool create_database_on_every_node(const std::vector<DbServerEnv>& nodes, const std::string& name) {
  if (nodes.empty()) return false;
  {
    SqlClient admin(nodes[0].config());
    if (!admin.ok()) return false;
    admin.query(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
    admin.query(fmt::format("CREATE DATABASE `{}`", name));
  }
  // With one node there is nothing to replicate, so the causal read is skipped.
  if (nodes.size() == 1) return true;
  for (const DbServerEnv& node : nodes) {
    SqlClient sql(node.config());
    if (!sql.ok()) return false;
    // A causal read: it waits until this node has applied what the cluster
    // committed before it.
    sql.query("SET SESSION wsrep_sync_wait = 1");
    const auto seen = sql.value(fmt::format(
        "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = {}", sql.quote(name)));
    if (seen != "1") {
      ADD_FAILURE() << "database " << name << " not on the node at port " << node.port;
      return false;
    }
  }
  return true;
}

}  // namespace tervald::test
