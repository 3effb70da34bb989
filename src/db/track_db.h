// TrackDb: the track database handle. It owns a pool of MariaDB connections
// and writes one TrackHistory row per fix and the daemon's Status row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "db/database_config.h"
#include "gps/gps_fix.h"

namespace tervald::db {

// The id of the Status row this daemon owns.
inline constexpr std::uint64_t STATUS_ROW_ID = 2;
// The most connections the handle ever holds open.
inline constexpr std::size_t MAX_DB_CONNECTIONS = 5;

namespace detail {
class ConnectionPool;
}

class TrackDb {
 public:
  // Builds the "mysql://" address from `config`, reads it as a URL and opens
  // the first connection. Logs "connected to MariaDB host:port/database".
  // Fails with "failed to connect to MariaDB" over the client's error.
  static Result<TrackDb> connect(const DatabaseConfig& config);

  TrackDb(TrackDb&& other) noexcept;
  TrackDb& operator=(TrackDb&& other) noexcept;
  TrackDb(const TrackDb&) = delete;
  TrackDb& operator=(const TrackDb&) = delete;
  ~TrackDb();

  // Creates TrackHistory, then Status, when missing; existing tables stay as
  // they are. Fails with "failed to create TrackHistory table" or "failed to
  // create Status table" over the client's error.
  Result<void> create_tables();

  // Inserts one TrackHistory row for `fix`, stamped with the UTC and then the
  // local time of the call (microseconds). Fails with "failed to insert track
  // record" over the client's error.
  Result<void> insert_track(const gps::GpsFix& fix);

  // Makes the Status row STATUS_ROW_ID hold the local time, `text` and
  // `plane_id`: an UPDATE, and an INSERT when no row matched. Fails with
  // "failed to update status" or "failed to insert status".
  Result<void> write_status(std::string_view text, std::string_view plane_id);

  // Closes every connection and waits for it. Idempotent; later writes fail.
  void close();

 private:
  explicit TrackDb(std::unique_ptr<detail::ConnectionPool> pool);

  std::unique_ptr<detail::ConnectionPool> pool_;
};

}  // namespace tervald::db
