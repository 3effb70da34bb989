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
  return run_script({kClusterScript, "kill", dir_, std::to_string(i + 1)});
}

bool GaleraCluster::restart(std::size_t i) const {
  return run_script({kClusterScript, "restart", dir_, std::to_string(i + 1)});
}

}  // namespace tervald::test
