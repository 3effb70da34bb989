#include "db/mysql_client.h"

#include <fmt/format.h>

namespace tervald::db {

Result<MysqlHandle> open_client(const DbAddress& address, const ClientTimeouts& timeouts,
                                unsigned* error_code) {
  MysqlHandle mysql(mysql_init(nullptr));
  if (!mysql) return Error("could not allocate a MariaDB client handle");

  // The address names a host and a port: use TCP even for "localhost", which
  // the client would otherwise take as its default socket file.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Reconnecting behind our back would drop the prepared statements and the
  // session's settings.
  const my_bool reconnect = 0;
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeouts.connect_s);
  mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &timeouts.read_s);
  mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeouts.write_s);
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // Our texts are UTF-8; the client's own default is latin1.
  mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");

  const char* database = address.database.empty() ? nullptr : address.database.c_str();
  if (mysql_real_connect(mysql.get(), address.host.c_str(), address.user.c_str(),
                         address.password.c_str(), database, address.port, nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    if (error_code != nullptr) *error_code = mysql_errno(mysql.get());
    return client_error(mysql.get());
  }
  return mysql;
}

Error client_error(MYSQL* mysql) {
  return Error(fmt::format("{} (MariaDB error {})", mysql_error(mysql), mysql_errno(mysql)));
}

Error client_error(MYSQL_STMT* stmt) {
  return Error(
      fmt::format("{} (MariaDB error {})", mysql_stmt_error(stmt), mysql_stmt_errno(stmt)));
}

MYSQL_TIME to_mysql_time(const DateTime& t) {
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(t.year);
  out.month = static_cast<unsigned>(t.month);
  out.day = static_cast<unsigned>(t.day);
  out.hour = static_cast<unsigned>(t.hour);
  out.minute = static_cast<unsigned>(t.minute);
  out.second = static_cast<unsigned>(t.second);
  out.second_part = t.micros;
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

DateTime from_mysql_time(const MYSQL_TIME& t) {
  return DateTime{static_cast<int>(t.year),   static_cast<int>(t.month),
                  static_cast<int>(t.day),    static_cast<int>(t.hour),
                  static_cast<int>(t.minute), static_cast<int>(t.second),
                  static_cast<std::uint32_t>(t.second_part)};
}

}  // namespace tervald::db
