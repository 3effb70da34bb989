#include "db/db_address.h"

#include <fmt/format.h>

#include <charconv>

namespace tervald::db {

namespace {

constexpr std::string_view kScheme = "mysql://";
constexpr std::uint16_t kDefaultPort = 3306;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_scheme(std::string_view address) {
  if (address.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Errors name what is wrong, never the text: a misplaced password character
// can make any part of the address hold a piece of the password.
Error malformed(std::string_view what) {
  return Error(fmt::format("malformed database address: {}", what));
}

}  // namespace

std::string build_address(const DatabaseConfig& config) {
  return fmt::format("mysql://{}:{}@{}:{}/{}", config.user, config.password, config.host,
                     config.port, config.database);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<DbAddress> parse_address(std::string_view address) {
  if (!starts_with_scheme(address)) return malformed("the scheme is not mysql://");
  std::string_view rest = address.substr(kScheme.size());

  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  DbAddress out;
  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const std::size_t colon = user_info.find(':');
    out.user = percent_decode(user_info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = percent_decode(user_info.substr(colon + 1));
  }

  std::string_view port_text;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return malformed("an IPv6 host lacks its closing bracket");
    out.host = std::string(host_port.substr(1, close - 1));
    const std::string_view tail = host_port.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return malformed("unexpected text after the IPv6 host");
      port_text = tail.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t colon = host_port.find(':');
    out.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = host_port.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return malformed("the host is empty");

  out.port = kDefaultPort;
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
      return malformed("the port is not a number from 0 to 65535");
    }
    out.port = static_cast<std::uint16_t>(value);
  }

  std::string_view path;
  std::string_view tail = after;
  if (!tail.empty() && tail.front() == '/') {
    const std::size_t path_end = tail.find_first_of("?#");
    path =
        tail.substr(1, path_end == std::string_view::npos ? std::string_view::npos : path_end - 1);
    tail = path_end == std::string_view::npos ? std::string_view{} : tail.substr(path_end);
  }
  if (!tail.empty()) return malformed("a query or fragment is not supported");
  out.database = percent_decode(path);
  return out;
}

}  // namespace tervald::db
