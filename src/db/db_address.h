// The "mysql://" connection address: built from DatabaseConfig as the values
// stand, then read back as a URL, the way a MySQL client takes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/database_config.h"

namespace tervald::db {

// The parts of a connection address, percent-decoded where a URL decodes them.
struct DbAddress {
  std::string user;
  std::string password;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 3306;
  std::string database;
};

// "mysql://user:password@host:port/database", every value written as it
// stands (nothing escaped or encoded). The result holds the password: it is
// for parse_address only, never for display.
std::string build_address(const DatabaseConfig& config);

// Reads `address` as a URL: scheme "mysql", user information up to the last
// '@' of the authority (user up to the first ':', then the password), host,
// optional port (3306 when absent), path = database. "%" and two hex digits in
// user, password and database are decoded; any other "%" stays as it is. A
// query or fragment is not supported. Fails on a malformed address; the error
// text never repeats any part of the address.
Result<DbAddress> parse_address(std::string_view address);

// Decodes every "%" followed by two hexadecimal digits into its byte.
std::string percent_decode(std::string_view text);

}  // namespace tervald::db
