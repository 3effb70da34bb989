// The [database] table of the configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace tervald::db {

struct DatabaseConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::string user = "Lumivane";
  std::string password;
  std::string database = "Wexaloft";
};

}  // namespace tervald::db
