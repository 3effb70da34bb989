// The database servers a daemon may use, in the order it tries them: the
// `hosts` list of the configuration, or its single `host` and `port`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database_config.h"

namespace tervald::db {

struct DbServer {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 3306;

  bool operator==(const DbServer&) const = default;
};

// Reads one `hosts` entry: "name", "name:port", "[v6]", "[v6]:port", or an
// IPv6 literal without brackets (then without a port). The port is 3306 when
// absent. Fails on an empty name, a bad port, or text after the brackets.
Result<DbServer> parse_server(std::string_view entry);

// The servers of `config`, in order: each `hosts` entry, or `host` and `port`
// when `hosts` is empty. Fails on the first entry parse_server refuses.
Result<std::vector<DbServer>> configured_servers(const DatabaseConfig& config);

// "host:port", with brackets around an IPv6 literal: how log lines name a
// server.
std::string server_label(const DbServer& server);

// `config` pointed at `server`: host and port replaced (an IPv6 literal in
// brackets, as the connection address needs it), `hosts` cleared.
DatabaseConfig config_for(const DatabaseConfig& config, const DbServer& server);

}  // namespace tervald::db
