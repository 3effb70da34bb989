/*
 * Turns configured entries into host and port pairs, and such pairs back into text or a
 * configuration. A DbServer made here holds an IPv6 host without brackets; server_label and
 * config_for put them back, recognising such a host by its colon. configured_servers stops at the
 * first entry that fails, so its caller gets the whole list or an error.
 */
#include "db/server_list.h"

#include <fmt/format.h>

#include <charconv>

namespace tervald::db {

namespace {

constexpr std::uint16_t kDefaultPort = 3306;

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "3306x" yields 3306 but stops at the x. The value is
  // wider than a port, so 65536 is refused instead of wrapping to 0.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

Result<DbServer> parse_server(std::string_view entry) {
  DbServer out;
  out.port = kDefaultPort;
  std::string_view port_text;
  // Kept apart from port_text so that "db:" is refused for its empty port instead of getting the
  // default.
  bool has_port = false;
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      return Error(fmt::format("\"{}\": an IPv6 address lacks its closing bracket", entry));
    }
    out.host = std::string(entry.substr(1, close - 1));
    const std::string_view tail = entry.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') {
        return Error(fmt::format("\"{}\": unexpected text after the IPv6 address", entry));
      }
      port_text = tail.substr(1);
      has_port = true;
    }
  } else if (entry.find(':') != entry.rfind(':')) {
    // Two colons or more: an IPv6 literal, which can only carry a port in brackets.
    out.host = std::string(entry);
  } else {
    const std::size_t colon = entry.find(':');
    // Without a colon the count is npos, which takes the whole entry.
    out.host = std::string(entry.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = entry.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return Error(fmt::format("\"{}\": the host name is empty", entry));
  if (out.host.find_first_of(" \t/@?#[]") != std::string::npos) {
    return Error(fmt::format("\"{}\": not a host name or address", entry));
  }
  if (has_port && !parse_port(port_text, out.port)) {
    return Error(fmt::format("\"{}\": the port is not a number from 1 to 65535", entry));
  }
  return out;
}

Result<std::vector<DbServer>> configured_servers(const DatabaseConfig& config) {
  std::vector<DbServer> servers;
  if (config.hosts.empty()) {
    std::string_view host = config.host;
    // The size test comes first because front() and back() need a non-empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    servers.push_back(DbServer{std::string(host), config.port});
    return servers;
  }
  for (const std::string& entry : config.hosts) {
    Result<DbServer> server = parse_server(entry);
    if (!server) return std::move(server).error().context("invalid database server in `hosts`");
    servers.push_back(std::move(*server));
  }
  return servers;
}

std::string server_label(const DbServer& server) {
  if (server.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", server.host, server.port);
  }
  return fmt::format("{}:{}", server.host, server.port);
}

DatabaseConfig config_for(const DatabaseConfig& config, const DbServer& server) {
  DatabaseConfig out = config;
  // Must be emptied, since configured_servers ignores host and port while hosts has entries.
  out.hosts.clear();
  // "::1" becomes "[::1]", which configured_servers strips again.
  out.host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  out.port = server.port;
  return out;
}

}  // namespace tervald::db
