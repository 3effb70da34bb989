// Read-only access to the TrackHistory table for tervald-track: one
// connection, rows streamed from the server one at a time, never a whole
// flight in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database_config.h"
#include "db/mysql_client.h"
#include "track/fleet_status.h"
#include "track/track_row.h"

namespace tervald::track {

// The few columns the flight table needs.
struct FlightPoint {
  std::string_view rxname;
  MicrosUtc time = 0;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> alt;
  std::optional<double> agl;
};

// One row as the live map reads it, in the order of the primary key.
struct LivePoint {
  std::uint64_t id = 0;
  std::string_view rxname;
  MicrosUtc utctime = 0;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> alt;
  std::optional<double> agl;
  std::optional<double> speed;    // m/s
  std::optional<double> heading;  // degrees
};

class TrackSource {
 public:
  // Connects to the configured server with a session that cannot write, and
  // looks up once whether TrackHistory has the column fix_time. Fails with
  // "failed to connect to MariaDB" over the client's error, or with "no
  // TrackHistory table in database {}" when the table is missing.
  static Result<TrackSource> open(const db::DatabaseConfig& config);

  TrackSource(TrackSource&&) noexcept;
  TrackSource& operator=(TrackSource&&) noexcept;
  ~TrackSource();

  // True when rows carry the receiver's own time (column fix_time).
  bool has_fix_time() const { return has_fix_time_; }
  // True when rows carry the daemon's unique fix key (column fix_key).
  bool has_fix_key() const { return has_fix_key_; }

  // A plane is one exact name: every query compares rxname by code points,
  // with case and trailing spaces, whatever the column's collation says.

  // Streams every row that has a plane and a position, ordered by plane, then
  // time, then id, to `sink` while it returns true.
  Result<void> scan_points(const std::function<bool(const FlightPoint&)>& sink);

  // Counts and bounds of `range`, in one aggregate query.
  Result<RangeSummary> summarize(const RowRange& range);

  // Streams the rows of `range` with a position, ordered by time then id, to
  // `sink` while it returns true. `with_wkt` also reads latlon as
  // well-known text (a point's; nothing for any other geometry).
  Result<void> read_range(const RowRange& range, bool with_wkt,
                          const std::function<bool(const TrackRow&)>& sink);

  // The Status rows (the first 10,000 by id), each dtime read as a local
  // time of this process (TZ), as the daemons write it.
  Result<std::vector<StatusRow>> read_status();

  // Per plane, the newest fix (by utctime) since `window_start` and the
  // number since `hour_start`. Reads the newest rows by id, a block of
  // 100,000 ids at a time through the primary key, until a block holds no
  // fix of the window: rows are appended as they come, so older blocks hold
  // older fixes, and no index on time is needed.
  Result<std::vector<PlaneFixes>> recent_fixes(MicrosUtc window_start, MicrosUtc hour_start);

  // The lowest id of the newest run of 100,000-id blocks that hold a row
  // written (utctime) at or after `window_start`, found through the primary
  // key only; 0 when the table is empty. Rows are appended as they come, so
  // the rows of a recent window sit at the end of the table.
  Result<std::uint64_t> first_id_since(MicrosUtc window_start);

  // Reads up to `limit` rows with id > `after_id`, in id order, and streams
  // those with a plane, a utctime and a position to `sink`. Returns how many
  // rows were read and the highest id among them (`after_id` when none), so
  // that rows without a position are not read again.
  struct ReadAfter {
    std::uint64_t rows = 0;
    std::uint64_t last_id = 0;
  };
  Result<ReadAfter> read_after(std::uint64_t after_id, std::uint64_t limit,
                               const std::function<void(const LivePoint&)>& sink);

  // Up to five stored names other than `plane` that the column's own
  // collation holds equal to it ("D-ONE" for "d-one"), for a hint when
  // `plane` has no rows.
  Result<std::vector<std::string>> near_names(const std::string& plane);

 private:
  TrackSource(db::MysqlHandle mysql, bool has_fix_time, bool has_fix_key)
      : mysql_(std::move(mysql)), has_fix_time_(has_fix_time), has_fix_key_(has_fix_key) {}

  db::MysqlHandle mysql_;
  bool has_fix_time_ = false;
  bool has_fix_key_ = false;
};

}  // namespace tervald::track
