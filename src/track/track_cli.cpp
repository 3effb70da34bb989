/*
 * Turns the process arguments into a filled TrackCli, or into an exit status with the text to
 * print. Tables of option specs describe what each command takes; they produce the help text and
 * also tell the parser what to accept. cli::walk drives the parse through callbacks that share the
 * chosen command and its option list, so usage and accepted options change once a command is
 * named. Rules that join several options are checked after the walk, when the values are known.
 * The command code relies on those checks and dereferences optionals without testing them again.
 */
#include "track/track_cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/build_info.h"
#include "base/cli_engine.h"
#include "config/config.h"

namespace tervald::track {

namespace {

// One tag per option, shared by the commands that take it. A spec carries the tag and
// parse_track_cli reads it back with as<Opt>(), so a new option needs an enumerator here, a spec
// in a command's array and a case in that switch.
enum class Opt : std::uint8_t {
  Config, Plane, Since, Gap, Flight, From, To, Format, Output, Points, Width, Height, Window, Json,
  Help, Version
};

using OptionSpec = cli::Option;
using cli::display_name;
using cli::options_text;

constexpr OptionSpec kConfig{Opt::Config, 'c', "config", "CONFIG", "Path to config file",
                             kDefaultConfigPath};
constexpr OptionSpec kHelp{Opt::Help, 'h', "help", "", "Print help", ""};
constexpr OptionSpec kVersion{Opt::Version, 'V', "version", "", "Print version", ""};
// Every command in kCommands takes the gap. It decides where one flight ends and the next starts,
// so it also decides the flight numbers.
constexpr OptionSpec kGap{Opt::Gap, '\0', "gap", "SECONDS",
                          "Longest pause between two fixes of one flight", "120"};
// A number holds only for the gap it was listed with: after `flights --gap 60`, an export of
// flight 3 needs `--gap 60` too, or 3 may name another flight.
constexpr OptionSpec kFlight{Opt::Flight, '\0', "flight", "N",
                             "Flight number, as the flights command lists it", ""};
constexpr OptionSpec kPlane{Opt::Plane, '\0', "plane", "ID",
                            "Plane, as stored in rxname (its PlaneID)", ""};
constexpr OptionSpec kFrom{Opt::From, '\0', "from", "TIME",
                           "Start of the time range, UTC (YYYY-MM-DDTHH:MM:SS)", ""};
constexpr OptionSpec kTo{Opt::To, '\0', "to", "TIME", "End of the time range, UTC", ""};

// In force until a command is named. The commands' own arrays leave out kVersion, so the version
// option belongs in front of the command.
constexpr std::array kGlobalOptions = {kConfig, kHelp, kVersion};
constexpr std::array kFlightsOptions = {
    OptionSpec{Opt::Plane, '\0', "plane", "ID", "Only the flights of this plane", ""},
    OptionSpec{Opt::Since, '\0', "since", "DATE",
               "Only flights that start on or after this UTC date (YYYY-MM-DD) or time", ""},
    kGap, kConfig, kHelp};
constexpr std::array kExportOptions = {
    kFlight, kPlane, kFrom, kTo,
    OptionSpec{Opt::Format, '\0', "format", "FORMAT", "Output format: gpx, kml, igc, geojson, csv",
               ""},
    OptionSpec{Opt::Output, 'o', "output", "FILE", "Output file; - is standard output", "-"},
    OptionSpec{Opt::Points, '\0', "points", "", "GeoJSON: one Point feature per fix", ""},
    kGap, kConfig, kHelp};
// The texts 1200 and 900 repeat kDefaultPlotWidth and kDefaultPlotHeight. TrackCli starts from
// those constants, so change both places together.
constexpr std::array kPlotOptions = {
    kFlight, kPlane, kFrom, kTo,
    OptionSpec{Opt::Output, 'o', "output", "FILE", "Picture file, ending in .png or .svg", ""},
    OptionSpec{Opt::Width, '\0', "width", "PX", "Width of the picture", "1200"},
    OptionSpec{Opt::Height, '\0', "height", "PX", "Height of the picture", "900"},
    kGap, kConfig, kHelp};

// The text 24h stands for kDefaultWindowS, 86400 s; the two must agree for the help to tell the
// truth.
constexpr std::array kStatusOptions = {
    OptionSpec{Opt::Window, '\0', "window", "DURATION",
               "Judge the aircraft with a fix this recent: seconds, or with s, m, h or d", "24h"},
    kGap,
    OptionSpec{Opt::Json, '\0', "json", "", "Write one JSON document instead of the table", ""},
    kConfig, kHelp};

constexpr std::string_view kAbout = "Lists, exports and draws the flights that tervald-ng recorded";

// What the status command's exit status means, under its options.
constexpr std::string_view kStatusRule =
    "\n"
    "One line per aircraft: its Status row (the newest when several name it)\n"
    "and its fixes in TrackHistory. An aircraft is\n"
    "  fresh  when its Status row is at most 60 s old: its daemon runs;\n"
    "  ended  when its last fix is older than the flight gap, and its daemon\n"
    "         wrote the Status row at least the gap after that fix (it ran on\n"
    "         after the flight) or that fix shows it at rest (under 0.5 m/s):\n"
    "         a plane that landed and whose daemon was stopped;\n"
    "  STALE  when it had a fix within the window and is neither: a daemon\n"
    "         that died (or lost the database) in a flight, or fixes that\n"
    "         arrive while its Status row does not;\n"
    "  idle   when it had no fix within the window: not judged.\n"
    "Status times are the daemons' local times, read in this program's time\n"
    "zone (TZ); fix ages come from utctime.\n"
    "\n"
    "Exit status: 0 when no aircraft is STALE, 1 when one is (or when the\n"
    "database cannot be read), 2 for a usage error.\n";

// `options` is a view and owns nothing, so it must point at an array with static storage, as the
// constexpr arrays above have.
struct CommandSpec {
  Command command;
  std::string_view name;
  std::string_view about;
  std::string_view usage;  // after "tervald-track NAME "
  std::span<const OptionSpec> options;
};

// The order here is the order in the help. The parser keeps a pointer to the chosen entry, which
// stays valid because the array is static.
constexpr std::array<CommandSpec, 4> kCommands = {{
    {Command::Flights, "flights", "List flights, newest first", "[OPTIONS]", kFlightsOptions},
    {Command::Export, "export", "Write one flight or time range as GPX, KML, IGC, GeoJSON or CSV",
     "[OPTIONS] --format <FORMAT> (--flight <N> | --plane <ID> --from <TIME> --to <TIME>)",
     kExportOptions},
    {Command::Plot, "plot", "Draw one flight as a PNG or SVG picture",
     "[OPTIONS] --output <FILE> (--flight <N> | --plane <ID> --from <TIME> --to <TIME>)",
     kPlotOptions},
    {Command::Status, "status", "Show each aircraft's daemon and latest fixes; exit 1 when one is stale",
     "[OPTIONS]", kStatusOptions},
}};

std::string main_usage(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] <COMMAND>", program);
}

std::string main_help(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kAbout, main_usage(program));
  // Names are padded to 8 columns; a longer name would push its description out of line.
  for (const auto& c : kCommands) out += fmt::format("  {:<8} {}\n", c.name, c.about);
  // Written by hand because serve has no entry in kCommands: main passes it to serve_main before
  // parse_track_cli is called.
  out += fmt::format("  {:<8} {}\n", "serve", "Serve the live map and the flights to a browser");
  return out + "\n" + options_text(kGlobalOptions) +
         fmt::format("\nSee '{} <COMMAND> --help' for the options of each command.\n", program);
}

std::string command_usage(std::string_view program, const CommandSpec& c) {
  return fmt::format("Usage: {} {} {}", program, c.name, c.usage);
}

std::string command_help(std::string_view program, const CommandSpec& c) {
  return fmt::format("{}\n\n{}\n\n{}{}", c.about, command_usage(program, c),
                     options_text(c.options), c.command == Command::Status ? kStatusRule : "");
}

// "86400", "90s", "15m", "24h", "7d": a duration of 1 s to 10 years.
std::optional<std::int64_t> parse_duration(std::string_view text, std::string* reason) {
  // The last character picks the unit. "15m" gives unit 60 and leaves "15", so 900 s. In "86400"
  // the last character is a digit, which sets unit to 0 as a mark for "no suffix": the text stays
  // whole and the unit goes back to 1. Empty text is left for parse_u64 to judge.
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86'400; break;
      default: unit = 0; break;
    }
    if (unit != 0) text.remove_suffix(1);
    unit = std::max<std::uint64_t>(unit, 1);
  }
  // 315,619,200 s. The limit also keeps the result small enough to be turned into microseconds in
  // 64 bits, as the status command does.
  constexpr std::uint64_t kMax = 86'400ULL * 3653;
  const auto v = cli::parse_u64(text, reason);
  if (!v) return std::nullopt;
  // Dividing the limit avoids multiplying first, which could wrap around for a huge number. With
  // unit 86400 the quotient is 3653, so "3653d" passes and "3654d" does not.
  if (*v == 0 || *v > kMax / unit) {
    *reason = "expected a duration from 1 s to 3653 d";
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*v * unit);
}

// Leaves `cli` empty, which is how main knows to print the texts and return the status without
// running a command.
TrackCliOutcome ended(cli::Exit exit) {
  TrackCliOutcome outcome;
  outcome.status = exit.status;
  outcome.out = std::move(exit.out);
  outcome.err = std::move(exit.err);
  return outcome;
}

TrackCliOutcome usage_error(const std::string& usage, std::string_view problem) {
  return ended(cli::usage_error(usage, problem));
}

// Both ends are allowed. A number outside them gets its reason here: 50 for a width gives "50 is
// not in 100..=10000". For text that is no number, the reason is parse_u64's business.
std::optional<std::uint64_t> bounded(std::string_view text, std::uint64_t lo, std::uint64_t hi,
                                     std::string* reason) {
  const auto v = cli::parse_u64(text, reason);
  if (!v) return std::nullopt;
  if (*v < lo || *v > hi) {
    *reason = fmt::format("{} is not in {}..={}", *v, lo, hi);
    return std::nullopt;
  }
  return v;
}

// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw. The comparison is case-sensitive, so "a.PNG" does not end with ".png".
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

TrackCliOutcome parse_track_cli(const std::vector<std::string>& args) {
  const std::string program = cli::program_name(args, kTrackProgramName);

  TrackCli cli;
  cli.config = kDefaultConfigPath;
  // Null until the first operand has been accepted. The lambdas below capture this and `options`
  // by reference, so they see the change at once.
  const CommandSpec* command = nullptr;
  std::span<const OptionSpec> options = kGlobalOptions;
  // cli.output starts as "-", so its value cannot show whether the option was given. Plot needs to
  // know, to report a missing option and not a bad file name.
  bool output_given = false;
  // Evaluated at the moment of an error: the program's general usage before a command is named,
  // that command's usage afterwards.
  auto usage = [&] { return command ? command_usage(program, *command) : main_usage(program); };

  auto invalid = [&](const OptionSpec& spec, const std::string& value, std::string_view reason) {
    return cli::usage_error(usage(), cli::invalid_value(spec, value, reason));
  };

  // Applies one occurrence of `spec`; `value` is set for options with values.
  auto apply = [&](const OptionSpec& spec,
                   const std::string& value) -> std::optional<cli::Exit> {
    const Opt opt = spec.as<Opt>();
    std::string reason;
    switch (opt) {
      case Opt::Config: cli.config = value; break;
      case Opt::Plane:
        // list_flights uses an empty name to mean "no plane given", so an empty value must not get
        // that far.
        if (value.empty()) return invalid(spec, value, "a plane name cannot be empty");
        cli.plane = value;
        break;
      case Opt::Since:
      case Opt::From:
      case Opt::To: {
        // Three options share one parser and one message; the tag then selects the field to set.
        const auto t = parse_utc(value);
        if (!t) return invalid(spec, value, "expected a UTC date YYYY-MM-DD or time YYYY-MM-DDTHH:MM:SS");
        (opt == Opt::Since ? cli.since : opt == Opt::From ? cli.from : cli.to) = *t;
        break;
      }
      case Opt::Gap: {
        // From 1 s to 365 days, which is 31,536,000 s, so the cast below cannot lose anything.
        const auto v = bounded(value, 1, 86'400 * 365, &reason);
        if (!v) return invalid(spec, value, reason);
        cli.gap_s = static_cast<std::int64_t>(*v);
        break;
      }
      case Opt::Flight: {
        // The lower bound matters: resolve_range subtracts 1 to get an index, and 0 would wrap
        // around. The upper bound makes the narrowing cast exact.
        const auto v = bounded(value, 1, UINT32_MAX, &reason);
        if (!v) return invalid(spec, value, reason);
        cli.flight = static_cast<std::uint32_t>(*v);
        break;
      }
      case Opt::Format:
        // An unknown name leaves the field empty, which the next line turns into the error.
        cli.format = parse_format(value);
        if (!cli.format) return invalid(spec, value, "possible values: gpx, kml, igc, geojson, csv");
        break;
      case Opt::Output:
        if (value.empty()) return invalid(spec, value, "a file name cannot be empty");
        cli.output = value;
        output_given = true;
        break;
      case Opt::Points: cli.points = true; break;
      case Opt::Json: cli.json = true; break;
      case Opt::Window: {
        const auto v = parse_duration(value, &reason);
        if (!v) return invalid(spec, value, reason);
        cli.window_s = *v;
        break;
      }
      case Opt::Width:
      case Opt::Height: {
        const auto v = bounded(value, 100, 10'000, &reason);
        if (!v) return invalid(spec, value, reason);
        (opt == Opt::Width ? cli.width : cli.height) = static_cast<std::uint32_t>(*v);
        break;
      }
      case Opt::Help:
        // Returned as an exit, so the checks after the walk are not reached: `export --help`
        // prints the help although --format is missing. Whether a command was named before the
        // option decides which help is shown.
        return cli::Exit{0, command ? command_help(program, *command) : main_help(program), ""};
      case Opt::Version:
        return cli::Exit{0, fmt::format("{} {}\n", kTrackProgramName, build::kVersion), ""};
    }
    return std::nullopt;
  };

  // The first operand names the command, whose options apply from there on.
  auto choose = [&](const std::string& arg) -> std::optional<cli::Exit> {
    // A command is already chosen and none takes operands, so `export flights` is refused at the
    // second word.
    if (command != nullptr) {
      return cli::usage_error(usage(), fmt::format("unexpected argument '{}' found", arg));
    }
    // The names differ from one another, so at most one entry matches and the loop needs no break.
    for (const auto& c : kCommands) {
      if (c.name == arg) command = &c;
    }
    if (command == nullptr) {
      return cli::usage_error(usage(), fmt::format("unrecognized subcommand '{}'", arg));
    }
    // From here the grammar's `options` callback returns the command's list in place of the global
    // one.
    options = command->options;
    return std::nullopt;
  };

  // Options and usage are passed as callbacks, not values, because both change in the middle of
  // the walk when `choose` accepts a command.
  const cli::Grammar grammar{
      .options = [&] { return options; },
      .usage = usage,
      .option = apply,
      .operand = choose,
  };
  if (auto exit = cli::walk(args, grammar)) return ended(std::move(*exit));

  if (command == nullptr) return usage_error(usage(), "a subcommand is required");
  cli.command = command->command;

  // One of the three is enough to count as a range, so `--flight 2 --plane X` is refused instead
  // of ignoring one of them.
  if (cli.command == Command::Export || cli.command == Command::Plot) {
    const bool by_range = cli.plane || cli.from || cli.to;
    if (cli.flight && by_range) {
      return usage_error(usage(), "'--flight <N>' cannot be used with '--plane', '--from' or '--to'");
    }
    // resolve_range dereferences all three when there is no flight number, so a partial range must
    // end here.
    if (!cli.flight && !(cli.plane && cli.from && cli.to)) {
      return usage_error(usage(), "give either '--flight <N>' or all of '--plane <ID>', "
                                  "'--from <TIME>' and '--to <TIME>'");
    }
    // Equal times pass: a range includes both its ends, so it can still hold the fixes of that one
    // instant.
    if (cli.from && cli.to && *cli.from > *cli.to) {
      return usage_error(usage(), "'--from <TIME>' is later than '--to <TIME>'");
    }
  }
  if (cli.command == Command::Export) {
    // export_range dereferences the format without a test and depends on this line.
    if (!cli.format) return usage_error(usage(), "the argument '--format <FORMAT>' is required");
    if (cli.points && cli.format != Format::GeoJson) {
      return usage_error(usage(), "'--points' only applies to '--format geojson'");
    }
  }
  if (cli.command == Command::Plot) {
    if (!output_given) return usage_error(usage(), "the argument '--output <FILE>' is required");
    // The default "-" never reaches this test, but an explicit `--output -` does and is refused,
    // so a plot needs a named file.
    if (!ends_with(cli.output, ".png") && !ends_with(cli.output, ".svg")) {
      return usage_error(usage(), fmt::format("invalid value '{}' for '--output <FILE>': the name "
                                              "must end in .png or .svg", cli.output));
    }
  }

  TrackCliOutcome outcome;
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace tervald::track
