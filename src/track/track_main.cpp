// Process entry of tervald-track: standard descriptors, SIGPIPE, the command
// line, then the command and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "track/track_cli.h"
#include "track/track_commands.h"

namespace {

// A closed standard descriptor would otherwise be reused by the first file
// opened, and the export would land in it.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int run(int argc, char** argv) {
  const tervald::track::TrackCliOutcome outcome =
      tervald::track::parse_track_cli(std::vector<std::string>(argv, argv + argc));
  if (!outcome.cli) {
    write_all(STDOUT_FILENO, outcome.out);
    write_all(STDERR_FILENO, outcome.err);
    return outcome.status;
  }
  const tervald::Result<void> result = tervald::track::run_track(*outcome.cli);
  if (!result) {
    write_all(STDERR_FILENO, result.error().report());
    return 1;
  }
  return 0;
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
