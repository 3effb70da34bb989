// The [database] table of the configuration file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervald::db {

class CallAbandon;

// Which server of the list is in use, and how often the client moved on to
// another; shared by the copies of a configuration and read by other threads.
struct ServerUse {
  std::atomic<std::uint64_t> failovers{0};
  std::atomic<std::size_t> current{0};  // index in the list, `hosts` order
};

struct DatabaseConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::string user = "Lumivane";
  std::string password;
  std::string database = "Wexaloft";
  // Servers to try in order ("name", "name:port", "[v6]:port"); when given,
  // they replace `host` and `port`.
  std::vector<std::string> hosts;
  // The id of the Status row this daemon writes.
  std::uint64_t status_id = 2;
  // Not read from the file: when set, lets a stopping daemon cut short the
  // calls made through this configuration (and its copies).
  std::shared_ptr<CallAbandon> abandon;
  // Not read from the file: when set, follows which server of `hosts` the
  // calls made through this configuration (and its copies) use.
  std::shared_ptr<ServerUse> server_use;
  // How long the oldest waiting fix may wait for more to share its commit,
  // in ms (0 to 1000); 0 sends each fix as it comes.
  std::uint32_t flush_ms = 200;
};

}  // namespace tervald::db
