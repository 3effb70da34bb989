// Process entry of tervald-track: the command line, then the command and its
// exit status.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/main_guard.h"
#include "base/std_fds.h"
#include "track/track_cli.h"
#include "track/track_commands.h"
#include "track/web/serve.h"
#include "track/web/serve_cli.h"

namespace {

using tervald::write_all;

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // serve keeps its own options and runs until a signal.
  if (tervald::track::web::is_serve_command(args)) return tervald::track::web::serve_main(args);
  const tervald::track::TrackCliOutcome outcome = tervald::track::parse_track_cli(args);
  if (!outcome.cli) {
    write_all(STDOUT_FILENO, outcome.out);
    write_all(STDERR_FILENO, outcome.err);
    return outcome.status;
  }
  const tervald::Result<int> result = tervald::track::run_track(*outcome.cli);
  if (!result) {
    write_all(STDERR_FILENO, result.error().report());
    return 1;
  }
  return *result;
}

}  // namespace

int main(int argc, char** argv) { return tervald::guarded_main(argc, argv, run); }
