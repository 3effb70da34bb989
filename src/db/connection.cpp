#include "db/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "db/node_readiness.h"
#include "db/statements.h"

namespace tervald::db::detail {

namespace {

std::string_view statement_text(Statement statement) {
  switch (statement) {
    case Statement::UpdateStatus:
      return kUpdateStatus;
    case Statement::InsertStatus:
      return kInsertStatus;
  }
  return {};
}

constexpr const char* kAbandoned = "the database call was abandoned";

// A server that does not say: small enough for any server, and still over
// a bulk execution's rows.
constexpr std::size_t kFallbackMaxPacket = std::size_t{1} << 20;

// An insert row's size on the wire, from above: each of the 20 parameters'
// type or indicator and length, the fixed-size values (doubles, times, the
// point's 25 bytes), plus the texts.
std::size_t row_bytes(const gps::GpsFix& fix) {
  constexpr std::size_t kFixedRowBytes = 256;
  return kFixedRowBytes + fix.rxname.size() + fix.protocol.size() +
         (fix.raw_nmea ? fix.raw_nmea->size() : 0);
}

}  // namespace

bool is_lost_connection(unsigned error_code) {
  switch (error_code) {
    case ER_NET_PACKET_TOO_LARGE:  // the server hangs up after saying it
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

bool is_node_not_ready(unsigned error_code) {
  return error_code == ER_UNKNOWN_COM_ERROR || error_code == ER_ERROR_DURING_COMMIT;
}

Result<std::unique_ptr<Connection>> Connection::open(const DbAddress& address, unsigned* error_code,
                                                     std::shared_ptr<CallAbandon> abandon) {
  const auto abandoned = [&]() -> Error {
    if (error_code != nullptr) *error_code = 0;
    return Error("the connection attempt was abandoned");
  };
  if (abandon && abandon->abandoned()) return abandoned();
  Result<MysqlHandle> opened = open_client(address, {kConnectTimeoutS, kReadTimeoutS, kWriteTimeoutS},
                                           error_code, abandon.get());
  if (!opened) {
    if (abandon && abandon->abandoned()) return abandoned();
    return std::move(opened).error();
  }
  MysqlHandle mysql = std::move(*opened);
  // Bulk executions came with MariaDB 10.2; an older server or another
  // make gets multi-row INSERTs.
  unsigned long extended = 0;
  mariadb_get_infov(mysql.get(), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended);
  const bool bulk = (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
  std::unique_ptr<Connection> connection(
      new Connection(std::move(mysql), bulk, std::move(abandon)));
  connection->max_packet_ = connection->read_max_packet();
  return connection;
}

// The server's max_allowed_packet; it hangs up on a statement larger than
// that. A failed query (a cluster node not ready, say) is left for the
// readiness check and the first statement to report.
std::size_t Connection::read_max_packet() {
  constexpr std::string_view kQuery = "SELECT @@max_allowed_packet";
  std::size_t bytes = kFallbackMaxPacket;
  const AbandonableCall call(*this);
  if (!call.admitted()) return bytes;
  MYSQL* mysql = mysql_.get();
  if (mysql_real_query(mysql, kQuery.data(), kQuery.size()) != 0) return bytes;
  if (MYSQL_RES* result = mysql_store_result(mysql)) {
    MYSQL_ROW row = mysql_fetch_row(result);
    if (row != nullptr && row[0] != nullptr) {
      const unsigned long long value = std::strtoull(row[0], nullptr, 10);
      if (value > 0) bytes = static_cast<std::size_t>(value);
    }
    mysql_free_result(result);
  }
  return bytes;
}

Connection::AbandonableCall::AbandonableCall(Connection& connection)
    : abandon_(connection.abandon_.get()),
      socket_(static_cast<int>(mysql_get_socket(connection.mysql_.get()))),
      admitted_(abandon_ == nullptr || abandon_->enter(socket_)) {}

Connection::AbandonableCall::~AbandonableCall() {
  if (abandon_ != nullptr && admitted_) abandon_->leave(socket_);
}

Error Connection::abandoned() {
  last_error_code_ = 0;
  last_error_text_ = kAbandoned;
  lost_ = true;
  return Error(last_error_text_);
}

Error Connection::client_error(unsigned code, const char* text) {
  last_error_code_ = code;
  last_error_text_ = text;
  if (is_lost_connection(code)) lost_ = true;
  if (is_node_not_ready(code)) node_not_ready_ = true;
  Error error(fmt::format("{} (MariaDB error {})", text, code));
  // The shut-down socket is what the client saw; say why it was shut.
  if (abandon_ && abandon_->abandoned()) return std::move(error).context(kAbandoned);
  return error;
}

Result<void> Connection::run(std::string_view sql) {
  const AbandonableCall call(*this);
  if (!call.admitted()) return abandoned();
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    return client_error(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
  }
  // DDL returns no rows; a result would leave the connection out of sync.
  if (MYSQL_RES* rows = mysql_store_result(mysql_.get())) mysql_free_result(rows);
  return ok();
}

Result<MYSQL_STMT*> Connection::prepare_into(StmtHandle& slot, std::string_view text) {
  if (slot) return slot.get();
  StmtHandle stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return client_error(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) {
    return client_error(mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get()));
  }
  slot = std::move(stmt);
  return slot.get();
}

Result<std::uint64_t> Connection::execute_prepared(MYSQL_STMT* stmt,
                                                   std::span<MYSQL_BIND> params) {
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Error(fmt::format("statement takes {} parameters, {} given",
                             mysql_stmt_param_count(stmt), params.size()));
  }
  if (mysql_stmt_bind_param(stmt, params.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
    return client_error(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
  }
  return static_cast<std::uint64_t>(mysql_stmt_affected_rows(stmt));
}

Result<std::uint64_t> Connection::execute(Statement statement, std::span<MYSQL_BIND> params) {
  const AbandonableCall call(*this);
  if (!call.admitted()) return abandoned();
  Result<MYSQL_STMT*> stmt =
      prepare_into(statements_[static_cast<std::size_t>(statement)], statement_text(statement));
  if (!stmt) return std::move(stmt).error();
  return execute_prepared(*stmt, params);
}

Result<void> Connection::prepare_writes() {
  const AbandonableCall call(*this);
  if (!call.admitted()) return abandoned();
  if (Result<MYSQL_STMT*> r = prepare_into(inserts_[0], insert_track_sql(1)); !r) {
    return std::move(r).error();
  }
  for (const Statement statement : {Statement::UpdateStatus, Statement::InsertStatus}) {
    Result<MYSQL_STMT*> r =
        prepare_into(statements_[static_cast<std::size_t>(statement)], statement_text(statement));
    if (!r) return std::move(r).error();
  }
  return ok();
}

std::size_t Connection::rows_that_fit(std::span<const gps::GpsFix> fixes,
                                      std::size_t max_rows) const {
  // Room for the statement's own header and the packet's.
  const std::size_t limit = std::min(max_packet_, statement_cap_);
  const std::size_t budget = limit - std::min(limit / 4, std::size_t{1024});
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (const gps::GpsFix& fix : fixes.first(std::min(fixes.size(), max_rows))) {
    bytes += row_bytes(fix);
    if (rows > 0 && bytes > budget) break;
    ++rows;
  }
  return rows;
}

void Connection::sending(std::span<const gps::GpsFix> fixes) {
  progress_.sent = true;
  progress_.last_rows = fixes.size();
  progress_.last_bytes = 0;
  for (const gps::GpsFix& fix : fixes) progress_.last_bytes += row_bytes(fix);
  sent_at_ = std::chrono::steady_clock::now();
}

Result<std::uint64_t> Connection::insert_tracks(std::span<const gps::GpsFix> fixes) {
  const AbandonableCall call(*this);
  if (!call.admitted()) return abandoned();
  refusal_ = {};
  progress_ = {};
  if (!bulk_inserts_) return insert_row_batches(fixes);
  std::uint64_t inserted = 0;
  while (!fixes.empty()) {
    // A statement over max_allowed_packet makes the server hang up.
    const std::span<const gps::GpsFix> chunk = fixes.first(rows_that_fit(fixes, kMaxBulkRows));
    // A single row, the live case, is a plain execution either way.
    Result<std::uint64_t> done = chunk.size() > 1 ? insert_bulk(chunk) : insert_rows(chunk);
    // A bulk execution fails as a whole at a row the table refuses (a CHECK
    // constraint, say), where a multi-row INSERT IGNORE skips that row and
    // stores the others. The failed execution stored nothing; the rows go
    // again that way.
    if (!done && chunk.size() > 1 && bulk_refused()) done = insert_row_batches(chunk);
    if (!done) return done;
    inserted += *done;
    fixes = fixes.subspan(chunk.size());
  }
  return inserted;
}

Result<std::uint64_t> Connection::insert_row_batches(std::span<const gps::GpsFix> fixes) {
  std::uint64_t inserted = 0;
  while (!fixes.empty()) {
    const std::size_t fit = rows_that_fit(fixes, kMaxInsertRows);
    std::size_t n = kMaxInsertRows;
    while (n > fit) n /= 2;
    Result<std::uint64_t> done = insert_rows(fixes.first(n));
    if (!done) return done;
    inserted += *done;
    fixes = fixes.subspan(n);
  }
  return inserted;
}

// The connection still works, and the error is none that the caller waits
// out (a lock, a deadlock) or reports as a configuration fault: a multi-row
// INSERT may fare better.
bool Connection::bulk_refused() const {
  return !lost_ && !node_not_ready_ && last_error_code_ != 0 &&
         classify_failure(last_error_code_) == FailureKind::ConnectionLost;
}

Result<std::uint64_t> Connection::insert_rows(std::span<const gps::GpsFix> fixes) {
  std::size_t size_index = 0;
  while (size_index < kInsertSizeCount && (std::size_t{1} << size_index) != fixes.size()) {
    ++size_index;
  }
  if (size_index == kInsertSizeCount) {
    return Error(fmt::format("no insert statement for {} rows", fixes.size()));
  }
  StmtHandle& slot = inserts_[size_index];
  Result<MYSQL_STMT*> stmt =
      slot ? Result<MYSQL_STMT*>(slot.get()) : prepare_into(slot, insert_track_sql(fixes.size()));
  if (!stmt) return std::move(stmt).error();
  sending(fixes);
  return execute_insert(*stmt, row_binds_.fill(fixes), fixes.size());
}

Result<std::uint64_t> Connection::insert_bulk(std::span<const gps::GpsFix> fixes) {
  Result<MYSQL_STMT*> stmt = bulk_insert_ ? Result<MYSQL_STMT*>(bulk_insert_.get())
                                          : prepare_into(bulk_insert_, insert_track_sql(1));
  if (!stmt) return std::move(stmt).error();
  auto array_size = static_cast<unsigned int>(fixes.size());
  if (mysql_stmt_attr_set(*stmt, STMT_ATTR_ARRAY_SIZE, &array_size) != 0) {
    return client_error(mysql_stmt_errno(*stmt), mysql_stmt_error(*stmt));
  }
  sending(fixes);
  return execute_insert(*stmt, column_binds_.fill(fixes), fixes.size());
}

Result<std::uint64_t> Connection::execute_insert(MYSQL_STMT* stmt, std::span<MYSQL_BIND> binds,
                                                 std::size_t rows) {
  Result<std::uint64_t> stored = execute_prepared(stmt, binds);
  if (stored && *stored < rows) note_refusal(stmt, rows - *stored);
  // IGNORE makes a multi-row INSERT skip a row that fails a CHECK with a
  // warning, but a one-row INSERT fails on it: the same refused row, and no
  // reason to doubt the server.
  if (!stored && rows == 1 && last_error_code_ == ER_CONSTRAINT_FAILED) {
    refusal_.add(Refusal{1, last_error_text_});
    stored = std::uint64_t{0};
  }
  if (stored) {
    progress_.rows_done += rows;
    progress_.inserted += *stored;
  } else {
    progress_.silent = std::chrono::steady_clock::now() - sent_at_ >=
                       std::chrono::seconds(kReadTimeoutS) - std::chrono::milliseconds(500);
  }
  return stored;
}

// A key already stored, a batch sent again, is the reason IGNORE skips a row
// that we expect; the warnings name any other. Warnings the server did not
// keep (past max_error_count) count as keys: no refusal is claimed unseen.
// The rows are committed: a failure here only leaves the refusal unknown.
void Connection::note_refusal(MYSQL_STMT* stmt, std::uint64_t skipped) {
  const std::uint64_t warnings = mysql_stmt_warning_count(stmt);
  constexpr std::string_view kShowWarnings = "SHOW WARNINGS";
  if (warnings == 0 ||
      mysql_real_query(mysql_.get(), kShowWarnings.data(), kShowWarnings.size()) != 0) {
    return;
  }
  MYSQL_RES* result = mysql_store_result(mysql_.get());
  if (result == nullptr) return;
  std::uint64_t listed = 0, keys = 0, ids = 0;
  std::string reason, id_message;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    ++listed;
    // Level, Code, Message.
    if (row[1] != nullptr && std::strtoul(row[1], nullptr, 10) == ER_DUP_ENTRY) {
      ++keys;
      // A duplicate id (a cluster's AUTO_INCREMENT value handed out twice)
      // is a row not stored; the writer's lookup finds it, this says why.
      const std::string_view message = row[2] != nullptr ? row[2] : "";
      if (message.find("for key 'PRIMARY'") != std::string_view::npos && ids++ == 0) {
        id_message = message;
      }
    } else if (reason.empty() && row[2] != nullptr) {
      reason = row[2];
    }
  }
  mysql_free_result(result);
  if (ids > 0) {
    log::warn(log::Target::Db, "the server skipped {} rows for a duplicate id: {}", ids,
              id_message);
  }
  const std::uint64_t explained = keys + (warnings > listed ? warnings - listed : 0);
  if (skipped > explained && !reason.empty()) {
    refusal_.add(Refusal{skipped - explained, std::move(reason)});
  }
}

std::string Connection::not_ready_reason() {
  Result<std::vector<std::string>> lines = query_column(kNodeReadinessQuery);
  if (!lines) {
    // A server without the tables the query reads is no cluster node.
    if (last_error_code_ == ER_UNKNOWN_TABLE || last_error_code_ == ER_NO_SUCH_TABLE) return {};
    return lines.error().chain_text();
  }
  if (is_cluster_node(*lines)) forbid_bulk_inserts();
  return node_not_ready_reason(*lines);
}

Result<std::vector<std::string>> Connection::query_column(std::string_view sql) {
  const AbandonableCall call(*this);
  if (!call.admitted()) return abandoned();
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    return client_error(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
  }
  MYSQL_RES* result = mysql_store_result(mysql_.get());
  if (result == nullptr) {
    if (mysql_errno(mysql_.get()) != 0) {
      return client_error(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
    }
    return std::vector<std::string>{};
  }
  std::vector<std::string> values;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    values.emplace_back(row[0] != nullptr ? std::string(row[0], lengths[0]) : std::string());
  }
  mysql_free_result(result);
  return values;
}

bool Connection::closed_by_server() const {
  pollfd p{};
  p.fd = mysql_get_socket(mysql_.get());
  // No socket at all: the client has already closed it after an error.
  if (p.fd < 0) return true;
  p.events = POLLIN;
  return poll(&p, 1, 0) > 0;
}

}  // namespace tervald::db::detail
