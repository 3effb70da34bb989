#include "db/connection_pool.h"

#include <fmt/format.h>

namespace tervald::db::detail {

ConnectionPool::ConnectionPool(DbAddress address, std::size_t max_connections)
    : address_(std::move(address)), max_connections_(max_connections) {}

Result<void> ConnectionPool::open_first() {
  Result<std::unique_ptr<Connection>> connection = acquire();
  if (!connection) return std::move(connection).error();
  release(std::move(*connection));
  return ok();
}

Result<std::unique_ptr<Connection>> ConnectionPool::acquire() {
  if (closed_) {
    last_error_code_ = 0;
    return Error("the database connection pool is closed");
  }
  while (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    // A server restart closes idle connections; skip them here rather than
    // lose the next row to them.
    if (connection->closed_by_server()) continue;
    ++in_use_;
    return connection;
  }
  if (in_use_ >= max_connections_) {
    last_error_code_ = 0;
    return Error(fmt::format("all {} database connections are in use", max_connections_));
  }
  unsigned code = 0;
  Result<std::unique_ptr<Connection>> connection = Connection::open(address_, &code);
  if (connection) ++in_use_;
  else last_error_code_ = code;
  return connection;
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  --in_use_;
  if (closed_ || connection->lost() || idle_.size() + in_use_ >= max_connections_) return;
  idle_.push_back(std::move(connection));
}

template <typename Call>
auto ConnectionPool::with_connection(Call call) -> decltype(call(std::declval<Connection&>())) {
  Result<std::unique_ptr<Connection>> connection = acquire();
  if (!connection) return std::move(connection).error();
  auto result = call(**connection);
  if (!result) last_error_code_ = (*connection)->last_error_code();
  release(std::move(*connection));
  return result;
}

Result<void> ConnectionPool::run(std::string_view sql) {
  return with_connection([&](Connection& c) { return c.run(sql); });
}

Result<std::uint64_t> ConnectionPool::execute(Statement statement, std::span<MYSQL_BIND> params) {
  return with_connection([&](Connection& c) { return c.execute(statement, params); });
}

Result<std::uint64_t> ConnectionPool::insert_tracks(std::size_t rows,
                                                    std::span<MYSQL_BIND> params) {
  return with_connection([&](Connection& c) { return c.insert_tracks(rows, params); });
}

Result<std::vector<std::string>> ConnectionPool::query_column(std::string_view sql) {
  return with_connection([&](Connection& c) { return c.query_column(sql); });
}

void ConnectionPool::close() {
  closed_ = true;
  idle_.clear();  // each closes its statements, then says goodbye to the server
}

}  // namespace tervald::db::detail
