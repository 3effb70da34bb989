// The commands of tervald-track, run against the configured database.
#pragma once

#include "base/error.h"
#include "track/track_cli.h"

namespace tervald::track {

// Loads the configuration, connects read-only and runs `cli`'s command.
// Writes the flight table, the export or the fleet's status to standard
// output as asked, and returns the exit status: 0, or 1 when the status
// command finds a stale aircraft. Every failure comes back as an error with
// its context chain.
Result<int> run_track(const TrackCli& cli);

}  // namespace tervald::track
