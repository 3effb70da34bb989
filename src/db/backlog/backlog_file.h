// The durable backlog: a SQLite file in WAL mode, one row per fix, written
// with a full sync on every commit so that a power loss keeps what was
// committed. One file may hold rows of several owners (database and PlaneID);
// a backlog only reads and deletes its own owner's rows and leaves the
// others where they are. One process at a time uses a file: a lock file
// beside it (<file>-lock, holding the owner's pid) says which.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "db/backlog/backlog.h"
#include "db/backlog/backlog_config.h"
#include "db/database_config.h"

namespace tervald::db {

namespace detail {
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteStmtCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtCloser>;
}  // namespace detail

// Who a backlog's fixes belong to: "host:port/database PlaneID", or the
// sorted `hosts` list in place of host:port (never the user or the password).
std::string backlog_owner(const DatabaseConfig& database, std::string_view plane_id);

// The default file: backlog-<PlaneID>.sqlite3 in $STATE_DIRECTORY (set by
// systemd's StateDirectory=), else in /var/lib/tervald-ng. Characters of the
// PlaneID other than letters, digits, '-' and '_' become '_', followed by a
// hash of the whole PlaneID so that two PlaneIDs never share a name.
std::string default_backlog_path(std::string_view plane_id);

class BacklogFile final : public Backlog {
 public:
  // Opens or creates the file at `path` (creating its directory when that
  // is missing) for `owner`, capped at `max_bytes` of fixes, and locks it
  // for this backlog. Fails with the path and SQLite's message, when
  // another backlog (of any process) holds the file (naming its process),
  // and when its fixes table is not the one this class makes.
  static Result<std::unique_ptr<BacklogFile>> open(const std::string& path, std::string owner,
                                                   std::uint64_t max_bytes);

  Result<std::uint64_t> append(std::span<const gps::GpsFix> fixes) override;
  Result<void> read_after(std::uint64_t seq, std::size_t max,
                         std::vector<BackloggedFix>& out) override;
  Result<void> remove_through(std::uint64_t seq) override;
  // Into the file's refused table, with the time in UTC.
  Result<void> set_aside(std::span<const RefusedFix> rows) override;
  std::uint64_t size() const override { return count_; }
  std::uint64_t bytes() const override { return bytes_; }
  std::int64_t oldest_captured_us() const override { return count_ == 0 ? 0 : oldest_us_; }
  std::uint64_t take_dropped() override;
  std::string where() const override { return path_; }
  bool durable() const override { return true; }

  // The other owners with rows in the file, and their counts.
  const std::vector<std::pair<std::string, std::uint64_t>>& foreign() const { return foreign_; }

 private:
  BacklogFile(std::string path, std::string owner, std::uint64_t max_bytes, UniqueFd lock,
              detail::SqliteHandle db);
  Result<void> prepare_all();
  Result<void> check_shape();
  Result<void> load_counts();
  // Takes `rows` fixes off the count (and their share of the bytes).
  void forget(std::uint64_t rows);
  // Reads the capture time of the oldest fix not delivered into oldest_us_:
  // one step along the owner's index, after the oldest rows went.
  void find_oldest();
  // Rows of this owner with seq in (`after`, `through`].
  Result<std::uint64_t> count_between(std::uint64_t after, std::uint64_t through);
  Error sqlite_error(std::string_view what) const;

  std::string path_;
  std::string owner_;
  std::uint64_t max_bytes_;
  UniqueFd lock_;  // released after db_ closes (declared before it)
  detail::SqliteHandle db_;
  // Finalised before db_ closes (declared after it).
  detail::SqliteStmt insert_;
  detail::SqliteStmt select_;
  detail::SqliteStmt delete_through_;
  detail::SqliteStmt drop_;
  detail::SqliteStmt begin_;
  detail::SqliteStmt commit_;
  detail::SqliteStmt rollback_;
  detail::SqliteStmt count_between_;
  detail::SqliteStmt set_aside_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::int64_t oldest_us_ = 0;  // of the oldest fix counted, when count_ > 0
  std::uint64_t dropped_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> foreign_;
  // Rows at or below this seq were delivered; while a removal fails (a
  // full disk) they stay in the file, read by no one and counted nowhere,
  // and the removal is tried again after removal_backoff_.
  std::uint64_t delivered_through_ = 0;
  std::uint64_t undeleted_ = 0;
  std::chrono::milliseconds removal_backoff_{0};
  std::chrono::steady_clock::time_point retry_removal_at_{};
};

// The backlog the daemon uses: the file from `config` (or the default
// path), or, when that cannot be opened, memory with one WARN saying why.
// Logs an INFO for fixes left by an earlier run and a WARN per other owner's
// leftover, which stays in the file.
std::unique_ptr<Backlog> open_backlog(const BacklogConfig& config, const DatabaseConfig& database,
                                      std::string_view plane_id);

}  // namespace tervald::db
