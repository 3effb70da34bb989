// Brings an existing TrackHistory up to the columns this version writes, and
// checks that the table can take its inserts. Internal to src/db.
#pragma once

#include "base/error.h"
#include "db/connection_pool.h"

namespace tervald::db::detail {

// Adds fix_time, fix_key and the unique index on fix_key when missing
// (idempotent: a second run changes nothing), then checks that every column
// the insert names exists and has a type that stores its values unchanged
// (fix_key BIGINT UNSIGNED, rxname wide enough for any PlaneID, ...). Fails
// with "TrackHistory lacks columns the insert needs: a, b", "TrackHistory
// columns have types the insert cannot store: fix_key int(11) (needs bigint
// unsigned), ..." or "TrackHistory has no unique index on fix_key", or over
// the client's error.
Result<void> migrate_track_history(ConnectionPool& pool);

}  // namespace tervald::db::detail
