// At most MAX_DB_CONNECTIONS connections, lent out one statement at a time,
// all to one server of a list: the first that answers and is ready. Internal
// to src/db.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/connection.h"
#include "db/database_config.h"
#include "db/db_address.h"
#include "db/server_list.h"

namespace tervald::db::detail {

// One server of the list with the address to reach it.
struct PoolServer {
  DbServer server;
  DbAddress address;
};

class ConnectionPool {
 public:
  // `servers` is not empty; they are tried in this order. `abandon`, when
  // given, goes to every connection (see CallAbandon); `use`, when given,
  // follows the server in use and counts each move to another.
  ConnectionPool(std::vector<PoolServer> servers, std::size_t max_connections,
                 std::shared_ptr<CallAbandon> abandon = {},
                 std::shared_ptr<ServerUse> use = {});

  // Opens one connection and keeps it idle: proves that a server accepts us.
  Result<void> open_first();

  // Runs `sql` (no parameters, no rows) on a pooled connection.
  Result<void> run(std::string_view sql);

  // Executes a prepared statement on a pooled connection; the affected rows.
  // A connection that turns out lost is closed; the next statement opens a
  // fresh one, to the next server of the list first.
  Result<std::uint64_t> execute(Statement statement, std::span<MYSQL_BIND> params);

  // insert_tracks (see Connection) on a pooled connection; adds the rows it
  // refused to `refusal`. When the server hangs up on a statement of several
  // rows (max_allowed_packet, or a proxy's limit), halves the statement size
  // for the rest of the run and sends the rows left at once.
  Result<std::uint64_t> insert_tracks(std::span<const gps::GpsFix> fixes, Refusal& refusal);

  // prepare_writes (see Connection) on a pooled connection.
  Result<void> prepare_writes();

  // query_column (see Connection) on a pooled connection.
  Result<std::vector<std::string>> query_column(std::string_view sql);

  // The client's error number of the last failed call, 0 when it had none.
  unsigned last_error_code() const { return last_error_code_; }

  std::size_t server_count() const { return servers_.size(); }

  // The server the pool uses now (or will try first).
  const DbServer& current_server() const { return servers_[current_].server; }

  // Closes every connection; later statements fail. Idempotent.
  void close();

 private:
  Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> connection);
  template <typename Call>
  auto with_connection(Call call) -> decltype(call(std::declval<Connection&>()));

  // A new connection to the current server, else to the next ones in order;
  // the first that answers and is ready becomes the current server. On
  // failure `error_code` receives the current server's error number.
  Result<std::unique_ptr<Connection>> open_on_some_server(unsigned* error_code);

  std::vector<PoolServer> servers_;
  std::shared_ptr<CallAbandon> abandon_;
  std::shared_ptr<ServerUse> use_;
  std::size_t current_ = 0;
  // The server of the last connection that worked, and why the pool left it.
  std::size_t last_used_ = 0;
  std::string left_because_;
  std::size_t max_connections_;
  struct IdleConnection {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<IdleConnection> idle_;  // all to servers_[current_]
  std::size_t in_use_ = 0;
  unsigned last_error_code_ = 0;
  bool closed_ = false;
  // The most bytes one insert statement may carry, besides each server's own
  // max_allowed_packet.
  std::size_t statement_cap_ = SIZE_MAX;
};

}  // namespace tervald::db::detail
