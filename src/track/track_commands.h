// The three commands of tervald-track, run against the configured database.
#pragma once

#include "base/error.h"
#include "track/track_cli.h"

namespace tervald::track {

// Loads the configuration, connects read-only and runs `cli`'s command.
// Writes the flight table or the export to standard output as asked. Every
// failure comes back as an error with its context chain.
Result<void> run_track(const TrackCli& cli);

}  // namespace tervald::track
