// The daemon's main body: start-up, capture loop and shutdown.
#pragma once

#include "base/error.h"
#include "app/cli.h"

namespace tervald {

// Runs the daemon from the loaded configuration to the end of the run.
// Errors carry their context chain; the caller reports them (exit status 1).
Result<void> run_daemon(const Cli& cli);

}  // namespace tervald
