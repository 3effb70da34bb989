// Process entry: the command line, then the daemon's main body and its exit
// status.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_guard.h"
#include "base/std_fds.h"
#include "base/build_info.h"
#include "app/cli.h"
#include "app/daemon.h"

namespace {

using tervald::write_all;

// The report of a run that failed; in the journal, every line of it at the
// priority of an error, so that it shows among the warnings and errors.
std::string error_report(const tervald::Error& error) {
  std::string report = error.report();
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  if (journal_stream == nullptr ||
      !tervald::log::is_journal_stream(journal_stream, STDERR_FILENO)) {
    return report;
  }
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return tervald::log::journal_line(tervald::log::Level::Error, report);
}

int run(int argc, char** argv) {
  const tervald::CliOutcome outcome =
      tervald::parse_cli(std::vector<std::string>(argv, argv + argc));
  if (!outcome.cli) {
    write_all(STDOUT_FILENO, outcome.out);
    write_all(STDERR_FILENO, outcome.err);
    return outcome.status;
  }
  const tervald::Cli& cli = *outcome.cli;
  if (cli.build_info) {
    write_all(STDOUT_FILENO, std::string(tervald::build::kProgramName) + " " +
                                 tervald::build::version_text() + "\n");
    return 0;
  }
  const tervald::Result<void> result = tervald::run_daemon(cli);
  // The log lines of the run come before its end on standard error.
  tervald::log::finish_logging();
  if (!result) {
    write_all(STDERR_FILENO, error_report(result.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return tervald::guarded_main(argc, argv, run); }
