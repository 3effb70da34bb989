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
  if (closed_) return Error("the database connection pool is closed");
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
    return Error(fmt::format("all {} database connections are in use", max_connections_));
  }
  Result<std::unique_ptr<Connection>> connection = Connection::open(address_);
  if (connection) ++in_use_;
  return connection;
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  --in_use_;
  if (closed_ || connection->lost() || idle_.size() + in_use_ >= max_connections_) return;
  idle_.push_back(std::move(connection));
}

Result<void> ConnectionPool::run(std::string_view sql) {
  Result<std::unique_ptr<Connection>> connection = acquire();
  if (!connection) return std::move(connection).error();
  Result<void> result = (*connection)->run(sql);
  release(std::move(*connection));
  return result;
}

Result<std::uint64_t> ConnectionPool::execute(Statement statement, std::span<MYSQL_BIND> params) {
  Result<std::unique_ptr<Connection>> connection = acquire();
  if (!connection) return std::move(connection).error();
  Result<std::uint64_t> result = (*connection)->execute(statement, params);
  release(std::move(*connection));
  return result;
}

void ConnectionPool::close() {
  closed_ = true;
  idle_.clear();  // each closes its statements, then says goodbye to the server
}

}  // namespace tervald::db::detail
