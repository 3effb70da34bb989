// TrackDb: the track database handle. It owns a pool of MariaDB connections
// and writes TrackHistory rows and the daemon's Status row. Not thread-safe:
// one thread (the writer) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/call_abandon.h"
#include "db/database_config.h"
#include "db/failure.h"
#include "gps/gps_fix.h"

namespace tervald::db {

// The id of the Status row a daemon owns unless `status_id` names another.
inline constexpr std::uint64_t STATUS_ROW_ID = 2;
// The most connections the handle ever holds open.
inline constexpr std::size_t MAX_DB_CONNECTIONS = 5;

namespace detail {
class ConnectionPool;
}

class TrackDb {
 public:
  // Builds the "mysql://" address of each configured server, reads it as a
  // URL and opens the first connection, to the first server that answers and
  // is ready. Logs "connected to MariaDB host:port/database". Fails with
  // "failed to connect to MariaDB" over the client's error; `failure`, when
  // given, receives what the failure means. Later, a lost connection makes
  // the next one go to the next server of the list. The configuration's
  // `abandon`, when set, cuts this and every later call short.
  static Result<TrackDb> connect(const DatabaseConfig& config, FailureKind* failure = nullptr);

  TrackDb(TrackDb&& other) noexcept;
  TrackDb& operator=(TrackDb&& other) noexcept;
  TrackDb(const TrackDb&) = delete;
  TrackDb& operator=(const TrackDb&) = delete;
  ~TrackDb();

  // Creates TrackHistory, then Status, when missing; adds the columns and
  // the index of later versions to an existing TrackHistory and checks that
  // it has every column the insert needs. Fails with "failed to create
  // TrackHistory table", "failed to migrate TrackHistory table" or "failed to
  // create Status table" over the cause.
  Result<void> create_tables();

  // Checks that the user may run every write: the server checks the
  // privileges of a statement when it prepares it (INSERT on TrackHistory;
  // UPDATE, INSERT and SELECT on Status), whether they come from a grant on
  // the table, a wildcard or a role. Fails with "the database user lacks a
  // privilege the daemon needs" over the server's text, which names the
  // command and the table, or with "failed to prepare the writes".
  Result<void> check_writes();

  // Inserts one TrackHistory row per fix, in order: utctime and dtime are
  // the fix's captured_us in UTC and local time, fix_time its receiver time.
  // A fix whose fix_key is already stored is skipped, so sending the same
  // fixes twice stores them once. Returns the rows inserted. Fails with
  // "failed to insert track record" over the client's error; rows of an
  // earlier statement of the same call may then be stored already.
  Result<std::uint64_t> insert_tracks(std::span<const gps::GpsFix> fixes);

  // Which of `keys` TrackHistory holds, in no order. A row that IGNORE
  // skipped for another key than fix_key (an AUTO_INCREMENT id a cluster
  // handed out twice) says so only here. Fails with "failed to look up
  // stored fixes" over the client's error.
  Result<std::vector<std::uint64_t>> stored_keys(std::span<const std::uint64_t> keys);

  // insert_tracks for one fix.
  Result<void> insert_track(const gps::GpsFix& fix);

  // The rows the last insert_tracks skipped for another reason than a
  // stored key (see Refusal), once; they count among neither the rows
  // inserted nor the stored ones.
  Refusal take_refusal() { return std::exchange(refusal_, Refusal{}); }

  // Makes the Status row `status_id` hold the local time, `text` and
  // `plane_id`: an UPDATE, and an INSERT when no row matched. Fails with
  // "failed to update status" or "failed to insert status".
  Result<void> write_status(std::string_view text, std::string_view plane_id);

  // How many servers the handle may use (the `hosts` list, or one).
  std::size_t server_count() const;

  // What the last failed call means (see FailureKind).
  FailureKind last_failure() const;

  // Closes every connection and waits for it. Idempotent; later writes fail.
  void close();

 private:
  TrackDb(std::unique_ptr<detail::ConnectionPool> pool, std::uint64_t status_id);

  std::unique_ptr<detail::ConnectionPool> pool_;
  std::uint64_t status_id_ = STATUS_ROW_ID;
  Refusal refusal_;
};

}  // namespace tervald::db
