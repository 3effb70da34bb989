// One MariaDB Connector/C connection of the track database with its
// server-side prepared statements. Internal to src/db.
#pragma once

#include <mysql.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "db/db_address.h"
#include "db/timestamp.h"

namespace tervald::db::detail {

// Client time-outs in seconds. A local server answers a one-row INSERT in well
// under a millisecond; a vanished one must not hold the capture loop longer
// than the serial buffer covers at 10 fixes per second.
inline constexpr unsigned kConnectTimeoutS = 2;
inline constexpr unsigned kReadTimeoutS = 3;
inline constexpr unsigned kWriteTimeoutS = 3;

// The parameterised statements, each prepared once per connection.
enum class Statement : std::uint8_t { InsertTrack, UpdateStatus, InsertStatus };
inline constexpr std::size_t kStatementCount = 3;

// True for the error codes after which a connection cannot be used again
// (server gone or lost, protocol out of sync, shutdown, connection killed).
bool is_lost_connection(unsigned error_code);

// A DATETIME value with its microseconds, for binding.
MYSQL_TIME to_mysql_time(const DateTime& t);

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

class Connection {
 public:
  // Opens a TCP connection to `address` with the time-outs above, the
  // found-rows flag (an UPDATE reports matched rows) and utf8mb4. Fails with
  // the client's error text, which never holds the password.
  static Result<std::unique_ptr<Connection>> open(const DbAddress& address);

  // Sends `sql`, which takes no parameters and returns no rows.
  Result<void> run(std::string_view sql);

  // Executes `statement` with `params` bound in placeholder order, preparing
  // it first on this connection's first use of it. Returns the affected rows.
  Result<std::uint64_t> execute(Statement statement, std::span<MYSQL_BIND> params);

  // True once an error showed the connection to be unusable.
  bool lost() const { return lost_; }

  // True when the idle socket is readable: the server has closed it (restart,
  // idle time-out, kill) or sent something unasked. Costs one poll, no round trip.
  bool closed_by_server() const;

 private:
  explicit Connection(MysqlHandle mysql) : mysql_(std::move(mysql)) {}
  Error client_error(unsigned code, const char* text);
  Result<MYSQL_STMT*> prepared(Statement statement);

  MysqlHandle mysql_;
  std::array<StmtHandle, kStatementCount> statements_;  // released before mysql_
  bool lost_ = false;
};

}  // namespace tervald::db::detail
