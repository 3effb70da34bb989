// At most MAX_DB_CONNECTIONS connections, lent out one statement at a time.
// Internal to src/db.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/connection.h"
#include "db/db_address.h"

namespace tervald::db::detail {

class ConnectionPool {
 public:
  ConnectionPool(DbAddress address, std::size_t max_connections);

  // Opens one connection and keeps it idle: proves that the server accepts us.
  Result<void> open_first();

  // Runs `sql` (no parameters, no rows) on a pooled connection.
  Result<void> run(std::string_view sql);

  // Executes a prepared statement on a pooled connection; the affected rows.
  // A connection that turns out lost is closed; the next statement opens a
  // fresh one.
  Result<std::uint64_t> execute(Statement statement, std::span<MYSQL_BIND> params);

  // insert_tracks (see Connection) on a pooled connection.
  Result<std::uint64_t> insert_tracks(std::size_t rows, std::span<MYSQL_BIND> params);

  // query_column (see Connection) on a pooled connection.
  Result<std::vector<std::string>> query_column(std::string_view sql);

  // The client's error number of the last failed call, 0 when it had none.
  unsigned last_error_code() const { return last_error_code_; }

  // Closes every connection; later statements fail. Idempotent.
  void close();

 private:
  Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> connection);
  template <typename Call>
  auto with_connection(Call call) -> decltype(call(std::declval<Connection&>()));

  DbAddress address_;
  std::size_t max_connections_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t in_use_ = 0;
  unsigned last_error_code_ = 0;
  bool closed_ = false;
};

}  // namespace tervald::db::detail
