/*
 * Turns the arguments of the serve command into a ServeCli, or into the text and status to end
 * with. parse_serve_cli hands a grammar of callbacks to the shared command-line engine; the
 * callbacks fill local variables, and the listen address is parsed after the walk.
 * is_serve_command is a separate, lighter scan that just recognises the command.
 */
#include "track/web/serve_cli.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "base/cli_engine.h"
#include "config/config.h"
#include "track/track_cli.h"

namespace tervald::track::web {

namespace {

// Each value ties a row of kOptions to its case in parse_serve_cli's switch, so a new option needs
// an entry in all three.
enum class Opt : std::uint8_t { Config, Listen, LiveMinutes, Gap, Help };

// The order matters: parse_serve_cli refers to the listen option as kOptions[1]. The defaults of
// live-minutes and gap are text here, while ServeCli starts from kDefaultLiveMinutes and
// kDefaultGapS, so a changed default has to be changed in both places.
constexpr std::array kOptions = {
    cli::Option{Opt::Config, 'c', "config", "CONFIG", "Path to config file", kDefaultConfigPath},
    cli::Option{Opt::Listen, '\0', "listen", "ADDR:PORT", "Address to listen on", kDefaultListen},
    cli::Option{Opt::LiveMinutes, '\0', "live-minutes", "MIN",
                "Show aircraft with a fix this recent", "10"},
    cli::Option{Opt::Gap, '\0', "gap", "SECONDS", "Longest pause between two fixes of one flight",
                "120"},
    cli::Option{Opt::Help, 'h', "help", "", "Print help", ""},
};

constexpr std::string_view kAbout = "Serve the live map and the flights to a browser";
constexpr std::string_view kNoLogin =
    "\n"
    "The page has no login: an address other than a loopback one belongs\n"
    "behind a proxy that authenticates.\n";

// Leaves cli empty, which is how the caller learns that it should print and exit.
ServeCliOutcome ended(cli::Exit exit) {
  ServeCliOutcome out;
  out.status = exit.status;
  out.out = std::move(exit.out);
  out.err = std::move(exit.err);
  return out;
}

}  // namespace

// Skips options until the first plain word. "-c" and "--config" also swallow the word after them,
// so "-c serve" alone is not the command, while "-c my.conf serve" is. Other options are taken as
// single words: in "--listen X serve" the first plain word is X, and the answer is false.
bool is_serve_command(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    return a == "serve";
  }
  return false;
}

ServeCliOutcome parse_serve_cli(const std::vector<std::string>& args) {
  const std::string program = cli::program_name(args, kTrackProgramName);
  const std::string usage = fmt::format("Usage: {} serve [OPTIONS]", program);
  ServeCli cli;
  cli.config = kDefaultConfigPath;
  std::string listen = kDefaultListen;
  bool command_seen = false;

  auto apply = [&](const cli::Option& spec, const std::string& value) -> std::optional<cli::Exit> {
    std::string reason;
    // Leaves the explanation in `reason` when it returns nothing: the parser's own for text that
    // is no number, the range for a number outside it. For live-minutes, 0 gives "expected 1 to
    // 1440".
    auto bounded = [&](std::uint64_t lo, std::uint64_t hi) -> std::optional<std::int64_t> {
      const auto v = cli::parse_u64(value, &reason);
      if (v && (*v < lo || *v > hi)) reason = fmt::format("expected {} to {}", lo, hi);
      if (!v || *v < lo || *v > hi) return std::nullopt;
      return static_cast<std::int64_t>(*v);
    };
    switch (spec.as<Opt>()) {
      case Opt::Config: cli.config = value; break;
      case Opt::Listen: listen = value; break;
      case Opt::LiveMinutes: {
        const auto v = bounded(1, 1440);
        if (!v) return cli::usage_error(usage, cli::invalid_value(spec, value, reason));
        cli.live_minutes = *v;
        break;
      }
      case Opt::Gap: {
        // The upper bound is 365 days in seconds, 31'536'000.
        const auto v = bounded(1, 86'400 * 365);
        if (!v) return cli::usage_error(usage, cli::invalid_value(spec, value, reason));
        cli.gap_s = *v;
        break;
      }
      case Opt::Help:
        return cli::Exit{0, fmt::format("{}\n\n{}\n\n{}{}", kAbout, usage, cli::options_text(kOptions),
                                        kNoLogin),
                         ""};
    }
    return std::nullopt;
  };
  // Accepts the word "serve" once; a second one is as unexpected as any other word.
  auto operand = [&](const std::string& arg) -> std::optional<cli::Exit> {
    if (command_seen || arg != "serve") {
      return cli::usage_error(usage, fmt::format("unexpected argument '{}' found", arg));
    }
    command_seen = true;
    return std::nullopt;
  };
  // The callbacks refer to locals of this function, so the grammar must not outlive it.
  const cli::Grammar grammar{
      .options = [] { return std::span<const cli::Option>(kOptions); },
      .usage = [&] { return usage; },
      .option = apply,
      .operand = operand,
  };
  if (auto exit = cli::walk(args, grammar)) return ended(std::move(*exit));

  // Parsed after the walk, so a repeated option is judged by the last value stored, the default
  // passes through the same check, and a request for help is answered even beside a bad address.
  Result<ListenAddress> address = parse_listen(listen);
  if (!address) {
    return ended(cli::usage_error(
        usage, cli::invalid_value(kOptions[1], listen, address.error().message())));
  }
  cli.listen = *address;
  ServeCliOutcome out;
  out.cli = std::move(cli);
  return out;
}

}  // namespace tervald::track::web
