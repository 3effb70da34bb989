// The [backlog] table of the configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace tervald::db {

struct BacklogConfig {
  // The SQLite file; empty: backlog-<PlaneID>.sqlite3 in the state directory.
  std::string path;
  // The most the backlog may hold, in MiB; the oldest fixes go first.
  std::uint32_t max_mb = 512;
};

}  // namespace tervald::db
