// tervald-track serve: runs the web server until SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace tervald::track::web {

// Parses the serve command line, loads the configuration, checks the
// database, serves until a signal, and returns the exit status (0 after a
// signal, 1 on a failure reported on standard error, 2 for a usage error).
int serve_main(const std::vector<std::string>& args);

}  // namespace tervald::track::web
