// The Galera test cluster that the CTest fixture "galera" starts with
// scripts/galera-cluster: its nodes' settings, and crashing and restarting a
// node while a test runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/test_database.h"

namespace tervald::test {

class GaleraCluster {
 public:
  // The fixture's cluster (TERVALD_TEST_GALERA_DIR). Records a test failure
  // when it is not running, with a hint to run the test through CTest.
  GaleraCluster();

  bool ok() const { return !nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  // Node `i` (from 0): its client port and the shared user and database.
  const DbServerEnv& node(std::size_t i) const { return nodes_.at(i); }
  const std::vector<DbServerEnv>& nodes() const { return nodes_; }

  // kill -9 of node `i`, as a crash would; true once it is gone.
  bool kill(std::size_t i) const;
  // Starts node `i` again (recovering its position first) and waits until it
  // is Synced; false (and a test failure) when that fails.
  bool restart(std::size_t i) const;

 private:
  std::string dir_;
  std::vector<DbServerEnv> nodes_;
};

// Creates database `name` afresh through the first node and returns once
// every node has applied it: the other nodes apply a CREATE DATABASE a moment
// after the first one answers, and a client connecting there before that
// gets "Unknown database". False (and a test failure) when it goes wrong.
bool create_database_on_every_node(const std::vector<DbServerEnv>& nodes, const std::string& name);

}  // namespace tervald::test
