// One MariaDB Connector/C connection of the track database with its
// server-side prepared statements. Internal to src/db.
#pragma once

#include <mysql.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/call_abandon.h"
#include "db/db_address.h"
#include "db/failure.h"
#include "db/mysql_client.h"
#include "db/timestamp.h"
#include "db/track_binds.h"
#include "gps/gps_fix.h"

namespace tervald::db::detail {

// Client time-outs in seconds; only the writer thread waits on them. A server
// that does not answer a connect within 2 s is taken as down. A statement may
// wait longer: when a cluster node dies, the others hold every commit until
// they have dropped it (evs.suspect_timeout, 5 s by default). Giving up
// earlier would fail over to a node that holds its commits just as long.
inline constexpr unsigned kConnectTimeoutS = 2;
inline constexpr unsigned kReadTimeoutS = 8;
inline constexpr unsigned kWriteTimeoutS = 8;

// The parameterised statements, each prepared once per connection.
enum class Statement : std::uint8_t { UpdateStatus, InsertStatus };
inline constexpr std::size_t kStatementCount = 2;

// Track inserts are prepared for 1, 2, 4 .. kMaxInsertRows rows; a batch of
// another size is sent as several of these. Measured on one server: past
// about 128 rows a statement the server's per-row cost grows again (the
// statement's memory is fetched anew for each execution), and preparing a
// larger statement costs the server a parse and an answer of some 30 bytes
// per placeholder, which a short replay feels.
inline constexpr std::size_t kInsertSizeCount = 8;
inline constexpr std::size_t kMaxInsertRows = std::size_t{1} << (kInsertSizeCount - 1);
// The most rows one bulk execution carries.
inline constexpr std::size_t kMaxBulkRows = 1024;

// What one insert call got done before it failed, and the statement it
// failed on, for sending the rest in smaller statements.
struct InsertProgress {
  bool sent = false;           // a statement went to the server
  std::size_t rows_done = 0;   // leading rows committed
  std::uint64_t inserted = 0;  // of which new rows
  std::size_t last_rows = 0;   // the last statement's rows
  std::size_t last_bytes = 0;  // and its size as estimated
  // The last statement failed only after the read time-out: the server went
  // silent, where a statement too large for it is hung up on at once.
  bool silent = false;
};

// True for the error codes after which a connection cannot be used again
// (server gone or lost, protocol out of sync, shutdown, connection killed).
bool is_lost_connection(unsigned error_code);

// True for the error codes of a cluster node that may not take writes now:
// not in the primary component or not synced (1047), or quorum lost during a
// commit (1180).
bool is_node_not_ready(unsigned error_code);

class Connection {
 public:
  // Opens a TCP connection to `address` with the time-outs above, the
  // found-rows flag (an UPDATE reports matched rows) and utf8mb4. Fails with
  // the client's error text, which never holds the password.
  // `error_code` receives the client's error number on failure. `abandon`,
  // when given, cuts the attempt and every later call on the connection
  // short (see CallAbandon).
  static Result<std::unique_ptr<Connection>> open(const DbAddress& address,
                                                  unsigned* error_code = nullptr,
                                                  std::shared_ptr<CallAbandon> abandon = {});

  // Sends `sql`, which takes no parameters and returns no rows.
  Result<void> run(std::string_view sql);

  // Executes `statement` with `params` bound in placeholder order, preparing
  // it first on this connection's first use of it. Returns the affected rows.
  Result<std::uint64_t> execute(Statement statement, std::span<MYSQL_BIND> params);

  // Inserts one TrackHistory row per fix, in order, rows whose fix_key is
  // already stored skipped; returns the rows inserted. Sends a batch as bulk
  // executions of the one-row INSERT where allowed (see bulk_inserts), else
  // as multi-row INSERTs. The rows of an earlier statement of a failed call
  // may be stored.
  Result<std::uint64_t> insert_tracks(std::span<const gps::GpsFix> fixes);
  // The rows the last insert_tracks refused (see Refusal), once.
  Refusal take_refusal() { return std::exchange(refusal_, Refusal{}); }
  // How far the last insert_tracks got.
  const InsertProgress& progress() const { return progress_; }
  // Keeps each insert statement within `bytes` as well as within the
  // server's max_allowed_packet, which open() reads.
  void cap_statement_bytes(std::size_t bytes) { statement_cap_ = bytes; }
  std::size_t max_allowed_packet() const { return max_packet_; }

  // Prepares the one-row track insert and the Status statements. The server
  // checks the privileges a statement needs when it prepares it: this fails
  // (1142, 1143) when the user may not run one of them.
  Result<void> prepare_writes();

  // Sends `sql`, which takes no parameters, and returns its first column.
  Result<std::vector<std::string>> query_column(std::string_view sql);

  // The client's error number of the last failure here, 0 when none.
  unsigned last_error_code() const { return last_error_code_; }
  // The client's text of the last failure here (never holds the password).
  const std::string& last_error_text() const { return last_error_text_; }

  // True once an error showed the connection to be unusable.
  bool lost() const { return lost_; }

  // True once the server said it is a cluster node out of the primary
  // component or not ready for clients (1047, 1180).
  bool node_not_ready() const { return node_not_ready_; }

  // True when the idle socket is readable: the server has closed it (restart,
  // idle time-out, kill) or sent something unasked. Costs one poll, no round trip.
  bool closed_by_server() const;

  // Empty when the server may take writes, else why not (see
  // node_not_ready_reason, or the failed query's error). On a Galera node
  // the connection stops sending bulk executions: there, one lost
  // acknowledged rows when a node failed under conflicting writes, and
  // multi-row INSERTs did not.
  std::string not_ready_reason();

  // True while batches go as bulk executions: the server takes them
  // (MariaDB 10.2 and later) and is no Galera node, as far as known.
  bool bulk_inserts() const { return bulk_inserts_; }
  // Multi-row INSERTs from now on.
  void forbid_bulk_inserts() { bulk_inserts_ = false; }

 private:
  Connection(MysqlHandle mysql, bool bulk_inserts, std::shared_ptr<CallAbandon> abandon)
      : mysql_(std::move(mysql)), abandon_(std::move(abandon)), bulk_inserts_(bulk_inserts) {}
  // While alive, an abandon shuts this connection's socket down. A call
  // that is not admitted must not reach the client.
  class AbandonableCall {
   public:
    explicit AbandonableCall(Connection& connection);
    ~AbandonableCall();
    AbandonableCall(const AbandonableCall&) = delete;
    AbandonableCall& operator=(const AbandonableCall&) = delete;
    bool admitted() const { return admitted_; }

   private:
    CallAbandon* abandon_;
    int socket_;
    bool admitted_;
  };
  // The failure of a call not admitted: the connection counts as lost.
  Error abandoned();
  // The server's max_allowed_packet, or a size any server takes.
  std::size_t read_max_packet();
  // How many leading `fixes`, at most `max_rows` and at least one, one
  // statement carries within the packet budget.
  std::size_t rows_that_fit(std::span<const gps::GpsFix> fixes, std::size_t max_rows) const;
  // Notes a statement of `fixes` about to be sent.
  void sending(std::span<const gps::GpsFix> fixes);
  Error client_error(unsigned code, const char* text);
  Result<MYSQL_STMT*> prepare_into(StmtHandle& slot, std::string_view text);
  Result<std::uint64_t> execute_prepared(MYSQL_STMT* stmt, std::span<MYSQL_BIND> params);
  // `fixes` as multi-row INSERTs of kMaxInsertRows and fewer.
  Result<std::uint64_t> insert_row_batches(std::span<const gps::GpsFix> fixes);
  // One statement: a multi-row INSERT of a power of two rows, or a bulk
  // execution of up to kMaxBulkRows.
  Result<std::uint64_t> insert_rows(std::span<const gps::GpsFix> fixes);
  Result<std::uint64_t> insert_bulk(std::span<const gps::GpsFix> fixes);
  // Executes a track insert of `rows` rows and notes the rows it refused.
  Result<std::uint64_t> execute_insert(MYSQL_STMT* stmt, std::span<MYSQL_BIND> binds,
                                       std::size_t rows);
  // True when the bulk execution that just failed may go again as
  // multi-row INSERTs.
  bool bulk_refused() const;
  // Adds to refusal_ from the warnings of an insert that skipped `skipped` rows.
  void note_refusal(MYSQL_STMT* stmt, std::uint64_t skipped);

  MysqlHandle mysql_;
  std::shared_ptr<CallAbandon> abandon_;
  bool bulk_inserts_;
  // Released before mysql_.
  std::array<StmtHandle, kStatementCount> statements_;
  std::array<StmtHandle, kInsertSizeCount> inserts_;
  // The one-row INSERT again, kept for bulk executions: its array size
  // must not carry over to a plain execution.
  StmtHandle bulk_insert_;
  RowBinds row_binds_;
  ColumnBinds column_binds_;
  unsigned last_error_code_ = 0;
  std::string last_error_text_;
  bool lost_ = false;
  Refusal refusal_;
  bool node_not_ready_ = false;
  std::size_t max_packet_ = 0;
  std::size_t statement_cap_ = SIZE_MAX;
  InsertProgress progress_;
  std::chrono::steady_clock::time_point sent_at_;
};

}  // namespace tervald::db::detail
