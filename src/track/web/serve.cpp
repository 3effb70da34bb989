/*
 * Runs the serve command from arguments to exit status. Whatever can fail is tried in order and
 * ends the run with a message: command line, configuration, database, listening socket. After that
 * the main thread does nothing but wait for a stop signal while the server's own threads answer
 * requests through WebApp. Returning from serve_main is what shuts the server down, through its
 * destructor.
 */
#include "track/web/serve.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "base/std_fds.h"
#include "config/config.h"
#include "track/track_source.h"
#include "track/web/serve_cli.h"
#include "track/web/web_app.h"

namespace tervald::track::web {

namespace {

void say(int fd, const std::string& text) {
  write_all(fd, text);
}

}  // namespace

int serve_main(const std::vector<std::string>& args) {
  const ServeCliOutcome parsed = parse_serve_cli(args);
  // No ServeCli means that the run ends here, for help as well as for a usage error; the status
  // tells them apart.
  if (!parsed.cli) {
    say(STDOUT_FILENO, parsed.out);
    say(STDERR_FILENO, parsed.err);
    return parsed.status;
  }
  const ServeCli& cli = *parsed.cli;
  Result<Config> config = load_config(cli.config);
  if (!config) {
    say(STDERR_FILENO, std::move(config)
                           .error()
                           .context(fmt::format("failed to load config: {}", cli.config))
                           .report());
    return 1;
  }
  // The database is checked once before listening, so that a wrong
  // configuration ends the run instead of failing every request.
  if (Result<TrackSource> source = TrackSource::open(config->database); !source) {
    say(STDERR_FILENO, source.error().report());
    return 1;
  }

  // The server's threads inherit this mask: the signals come to sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before HttpServer::start creates threads. A thread with these signals unblocked
  // could receive SIGTERM itself, and the default action would end the process without the orderly
  // stop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  WebOptions options;
  options.database = config->database;
  options.dem_path = config->dem.path;
  // Minutes become seconds: the default of 10 gives 600.
  options.live_s = cli.live_minutes * 60;
  options.gap_s = cli.gap_s;
  // Declared before the server, so destroyed after it: the handler holds a reference to app, and
  // the server's threads must have stopped before app goes.
  WebApp app(options);
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::start(cli.listen, [&app](const Request& r) { return app.handle(r); });
  if (!server) {
    say(STDERR_FILENO, server.error().report());
    return 1;
  }
  const bool v6 = cli.listen.host.find(':') != std::string::npos;
  // Takes the port from the server and not from the command line, where it may be 0. An IPv6 host
  // gets back the brackets that parse_listen removed.
  const std::string url = v6 ? fmt::format("http://[{}]:{}/", cli.listen.host, (*server)->port())
                             : fmt::format("http://{}:{}/", cli.listen.host, (*server)->port());
  if (!cli.listen.loopback) {
    say(STDERR_FILENO,
        fmt::format("WARN: listening on {}, which is not a loopback address: the page "
                    "has no login and belongs behind a proxy that authenticates\n",
                    url));
  }
  say(STDOUT_FILENO,
      fmt::format("serving the map of database {} at {}\n", config->database.database, url));
  int sig = 0;
  sigwait(&stop_signals, &sig);
  say(STDOUT_FILENO, "stopping\n");
  return 0;
}

}  // namespace tervald::track::web
