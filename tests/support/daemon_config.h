// Configuration files for runs of the built daemon in tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database_config.h"

namespace tervald::test {

struct ConfigOptions {
  std::string gpsdevice = "/dev/null";
  std::string plane_id = "D-TEST";
  std::uint32_t baud = 115200;
  std::string log_level = "info";
  std::string dem_path = "/nonexistent-dem/";
  bool enable_shm = false;
  int shm_unit = 3;
  // The backlog file; empty: backlog.sqlite3 beside the configuration, so
  // that no run touches the state directory of the machine.
  std::string backlog_path;
  std::uint32_t backlog_max_mb = 512;
  // When not empty, written as `hosts` instead of the database's host and port.
  std::vector<std::string> hosts;
  std::optional<std::uint64_t> status_id;
};

// Writes a configuration for database `db` to `path`, readable by its owner
// only; returns `path`. An unwritable path throws std::runtime_error.
std::string write_config(const std::string& path, const db::DatabaseConfig& db,
                         const ConfigOptions& options);

}  // namespace tervald::test
