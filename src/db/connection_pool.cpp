#include "db/connection_pool.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <optional>

#include "base/log.h"

namespace tervald::db::detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckIdleAfter = 250ms;

}  // namespace

ConnectionPool::ConnectionPool(std::vector<PoolServer> servers, std::size_t max_connections,
                               std::shared_ptr<CallAbandon> abandon,
                               std::shared_ptr<ServerUse> use)
    : servers_(std::move(servers)),
      abandon_(std::move(abandon)),
      use_(std::move(use)),
      max_connections_(max_connections) {}

Result<void> ConnectionPool::open_first() {
  Result<std::unique_ptr<Connection>> connection = acquire();
  if (!connection) return std::move(connection).error();
  release(std::move(*connection));
  return ok();
}

Result<std::unique_ptr<Connection>> ConnectionPool::open_on_some_server(unsigned* error_code) {
  std::optional<Error> first_failure;
  for (std::size_t tried = 0; tried < servers_.size(); ++tried) {
    const std::size_t index = (current_ + tried) % servers_.size();
    unsigned code = 0;
    Result<std::unique_ptr<Connection>> connection =
        Connection::open(servers_[index].address, &code, abandon_);
    std::string reason;
    if (!connection) {
      reason = connection.error().chain_text();
    } else {
      reason = (*connection)->not_ready_reason();
    }
    if (reason.empty()) {
      if (index != last_used_) {
        log::warn(log::Target::Db, "database server {} unavailable ({}), now using {}",
                  server_label(servers_[last_used_].server),
                  left_because_.empty() ? "not answering" : left_because_,
                  server_label(servers_[index].server));
        if (use_) use_->failovers.fetch_add(1, std::memory_order_relaxed);
      }
      if (use_) use_->current.store(index, std::memory_order_relaxed);
      current_ = index;
      last_used_ = index;
      left_because_.clear();
      return connection;
    }
    if (index == last_used_) left_because_ = reason;
    if (!first_failure) {
      first_failure = connection ? Error(reason) : std::move(connection).error();
      *error_code = code;
    }
  }
  if (servers_.size() == 1) return std::move(*first_failure);
  std::string tried;
  for (const PoolServer& s : servers_) {
    tried += (tried.empty() ? "" : ", ") + server_label(s.server);
  }
  return std::move(*first_failure)
      .context(fmt::format("no database server is available (tried {})", tried));
}

Result<std::unique_ptr<Connection>> ConnectionPool::acquire() {
  if (closed_) {
    last_error_code_ = 0;
    return Error("the database connection pool is closed");
  }
  while (!idle_.empty()) {
    IdleConnection idle = std::move(idle_.back());
    idle_.pop_back();
    std::unique_ptr<Connection> connection = std::move(idle.connection);
    // A server restart closes idle connections; skip them here rather than
    // fail the next statement on them. No server stops and is back within
    // kCheckIdleAfter, so a connection idle for less either works or fails
    // as the server itself does; at 10 Hz this saves a system call a fix.
    if (std::chrono::steady_clock::now() - idle.since >= kCheckIdleAfter &&
        connection->closed_by_server()) {
      continue;
    }
    ++in_use_;
    return connection;
  }
  if (in_use_ >= max_connections_) {
    last_error_code_ = 0;
    return Error(fmt::format("all {} database connections are in use", max_connections_));
  }
  unsigned code = 0;
  Result<std::unique_ptr<Connection>> connection = open_on_some_server(&code);
  if (connection) ++in_use_;
  else last_error_code_ = code;
  return connection;
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  --in_use_;
  if (connection->lost() || connection->node_not_ready()) {
    // The server is gone or out of the cluster: the next connection goes to
    // the next server first, and the idle ones to this server are stale.
    left_because_ = connection->last_error_text();
    current_ = (current_ + 1) % servers_.size();
    idle_.clear();
    return;
  }
  if (closed_ || idle_.size() + in_use_ >= max_connections_) return;
  idle_.push_back(IdleConnection{std::move(connection), std::chrono::steady_clock::now()});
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

Result<std::uint64_t> ConnectionPool::insert_tracks(std::span<const gps::GpsFix> fixes,
                                                    Refusal& refusal) {
  std::uint64_t inserted = 0;
  // The cap before a halving that only a dropped connection suggests: a
  // server that is really gone gives it back.
  std::optional<std::size_t> unproven_from;
  for (;;) {
    InsertProgress progress;
    Result<std::uint64_t> stored = with_connection([&](Connection& c) {
      c.cap_statement_bytes(statement_cap_);
      Result<std::uint64_t> r = c.insert_tracks(fixes);
      refusal.add(c.take_refusal());
      progress = c.progress();
      return r;
    });
    if (stored) return inserted + *stored;
    if (!progress.sent) {
      if (unproven_from) statement_cap_ = *unproven_from;
      return stored;
    }
    // A statement over the server's max_allowed_packet (or a proxy's) makes
    // it hang up, with 1153 or without a word. Sending the same statement
    // again would fail for ever; the rest goes at once in halves. A server
    // that stopped answering is an outage, whatever the size.
    const bool too_large = last_error_code_ == ER_NET_PACKET_TOO_LARGE;
    if ((!too_large && !is_lost_connection(last_error_code_)) || progress.last_rows < 2 ||
        (!too_large && progress.silent)) {
      return stored;
    }
    // Cut short on purpose: no hang-up to learn from.
    if (abandon_ && abandon_->abandoned()) return stored;
    if (!too_large && !unproven_from) unproven_from = statement_cap_;
    if (too_large) unproven_from.reset();
    statement_cap_ = progress.last_bytes / 2;
    log::warn(log::Target::Db,
              "the server hung up on an insert of {} rows (about {} bytes); sending at most {} "
              "bytes per statement",
              progress.last_rows, progress.last_bytes, statement_cap_);
    inserted += progress.inserted;
    fixes = fixes.subspan(progress.rows_done);
  }
}

Result<void> ConnectionPool::prepare_writes() {
  return with_connection([&](Connection& c) { return c.prepare_writes(); });
}

Result<std::vector<std::string>> ConnectionPool::query_column(std::string_view sql) {
  return with_connection([&](Connection& c) { return c.query_column(sql); });
}

void ConnectionPool::close() {
  closed_ = true;
  idle_.clear();  // each closes its statements, then says goodbye to the server
}

}  // namespace tervald::db::detail
