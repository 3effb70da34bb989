// Process entry of tervald-track: standard descriptors, SIGPIPE, the command
// line, then the command and its exit status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/std_fds.h"
#include "track/track_cli.h"
#include "track/track_commands.h"
#include "track/web/serve.h"
#include "track/web/serve_cli.h"

namespace {

using tervald::reopen_closed_std_fds;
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

int main(int argc, char** argv) {
  reopen_closed_std_fds();
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal internal failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal internal failure: unknown exception\n");
  }
  return 101;
}
