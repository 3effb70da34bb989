#include "db/mysql_client.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tervald::db {

namespace {

// Waits for what the non-blocking client asks in `status`, in short slices
// so that an abandon is seen within one; returns what happened, as the
// client's _cont functions take it. Running out of time, or an abandon,
// is a time-out to the client.
int wait_for_client(MYSQL* mysql, int status, const CallAbandon* abandon) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{50};
  const bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timed ? mysql_get_timeout_value_ms(mysql) : 0);
  pollfd p{};
  p.fd = mysql_get_socket(mysql);
  p.events = static_cast<short>(((status & MYSQL_WAIT_READ) != 0 ? POLLIN : 0) |
                                ((status & MYSQL_WAIT_WRITE) != 0 ? POLLOUT : 0) |
                                ((status & MYSQL_WAIT_EXCEPT) != 0 ? POLLPRI : 0));
  for (;;) {
    if (abandon != nullptr && abandon->abandoned()) return MYSQL_WAIT_TIMEOUT;
    auto slice = kSlice;
    if (timed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return MYSQL_WAIT_TIMEOUT;
      slice = std::min(slice, left);
    }
    const int rc = poll(&p, 1, static_cast<int>(slice.count()));
    if (rc < 0 && errno != EINTR) return MYSQL_WAIT_TIMEOUT;
    if (rc <= 0) continue;
    // An error or a hang-up: let the client try, and find out.
    const bool failed = (p.revents & (POLLERR | POLLHUP)) != 0;
    int ready = 0;
    if ((p.revents & POLLIN) != 0 || (failed && (status & MYSQL_WAIT_READ) != 0)) {
      ready |= MYSQL_WAIT_READ;
    }
    if ((p.revents & POLLOUT) != 0 || (failed && (status & MYSQL_WAIT_WRITE) != 0)) {
      ready |= MYSQL_WAIT_WRITE;
    }
    if ((p.revents & POLLPRI) != 0) ready |= MYSQL_WAIT_EXCEPT;
    return ready;
  }
}

}  // namespace

Result<MysqlHandle> open_client(const DbAddress& address, const ClientTimeouts& timeouts,
                                unsigned* error_code, const CallAbandon* abandon) {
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

  // With an abandon, the attempt runs through the non-blocking calls, so that
  // it can be given up before its socket is there to shut down; the
  // handle's later calls block as usual.
  if (abandon != nullptr) mysql_options(mysql.get(), MYSQL_OPT_NONBLOCK, nullptr);

  const char* database = address.database.empty() ? nullptr : address.database.c_str();
  MYSQL* connected = nullptr;
  if (abandon == nullptr) {
    connected = mysql_real_connect(mysql.get(), address.host.c_str(), address.user.c_str(),
                                   address.password.c_str(), database, address.port, nullptr,
                                   CLIENT_FOUND_ROWS);
  } else {
    int status = mysql_real_connect_start(&connected, mysql.get(), address.host.c_str(),
                                          address.user.c_str(), address.password.c_str(),
                                          database, address.port, nullptr, CLIENT_FOUND_ROWS);
    while (status != 0) {
      status =
          mysql_real_connect_cont(&connected, mysql.get(), wait_for_client(mysql.get(), status, abandon));
    }
  }
  if (connected == nullptr) {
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
