#include "track/track_cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/build_info.h"
#include "app/cli.h"

namespace tervald::track {

namespace {

enum class Opt : std::uint8_t {
  Config, Plane, Since, Gap, Flight, From, To, Format, Output, Points, Width, Height, Window, Json,
  Help, Version
};

struct OptionSpec {
  Opt opt;
  char short_name;              // '\0' when there is none
  std::string_view long_name;   // without "--"
  std::string_view value_name;  // empty for flags
  std::string_view help;
  std::string_view default_text;
};

constexpr OptionSpec kConfig{Opt::Config, 'c', "config", "CONFIG", "Path to config file",
                             kDefaultConfigPath};
constexpr OptionSpec kHelp{Opt::Help, 'h', "help", "", "Print help", ""};
constexpr OptionSpec kVersion{Opt::Version, 'V', "version", "", "Print version", ""};
constexpr OptionSpec kGap{Opt::Gap, '\0', "gap", "SECONDS",
                          "Longest pause between two fixes of one flight", "120"};
constexpr OptionSpec kFlight{Opt::Flight, '\0', "flight", "N",
                             "Flight number, as the flights command lists it", ""};
constexpr OptionSpec kPlane{Opt::Plane, '\0', "plane", "ID",
                            "Plane, as stored in rxname (its PlaneID)", ""};
constexpr OptionSpec kFrom{Opt::From, '\0', "from", "TIME",
                           "Start of the time range, UTC (YYYY-MM-DDTHH:MM:SS)", ""};
constexpr OptionSpec kTo{Opt::To, '\0', "to", "TIME", "End of the time range, UTC", ""};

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
constexpr std::array kPlotOptions = {
    kFlight, kPlane, kFrom, kTo,
    OptionSpec{Opt::Output, 'o', "output", "FILE", "Picture file, ending in .png or .svg", ""},
    OptionSpec{Opt::Width, '\0', "width", "PX", "Width of the picture", "1200"},
    OptionSpec{Opt::Height, '\0', "height", "PX", "Height of the picture", "900"},
    kGap, kConfig, kHelp};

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

struct CommandSpec {
  Command command;
  std::string_view name;
  std::string_view about;
  std::string_view usage;  // after "tervald-track NAME "
  std::span<const OptionSpec> options;
};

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

std::string display_name(const OptionSpec& spec) {
  if (spec.value_name.empty()) return fmt::format("--{}", spec.long_name);
  return fmt::format("--{} <{}>", spec.long_name, spec.value_name);
}

std::string options_text(std::span<const OptionSpec> options) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& spec : options) {
    std::string head = spec.short_name != '\0' ? fmt::format("-{}, ", spec.short_name) : "    ";
    head += display_name(spec);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = "Options:\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += fmt::format("  {:<{}}  {}", heads[i], width, options[i].help);
    if (!options[i].default_text.empty()) out += fmt::format(" [default: {}]", options[i].default_text);
    out += '\n';
  }
  return out;
}

std::string main_usage(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] <COMMAND>", program);
}

std::string main_help(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kAbout, main_usage(program));
  for (const auto& c : kCommands) out += fmt::format("  {:<8} {}\n", c.name, c.about);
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
  constexpr std::uint64_t kMax = 86'400ULL * 3653;
  const auto v = parse_u64(text, reason);
  if (!v) return std::nullopt;
  if (*v == 0 || *v > kMax / unit) {
    *reason = "expected a duration from 1 s to 3653 d";
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*v * unit);
}

TrackCliOutcome usage_error(const std::string& usage, std::string_view problem) {
  TrackCliOutcome outcome;
  outcome.status = 2;
  outcome.err =
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem, usage);
  return outcome;
}

std::optional<std::uint64_t> bounded(std::string_view text, std::uint64_t lo, std::uint64_t hi,
                                     std::string* reason) {
  const auto v = parse_u64(text, reason);
  if (!v) return std::nullopt;
  if (*v < lo || *v > hi) {
    *reason = fmt::format("{} is not in {}..={}", *v, lo, hi);
    return std::nullopt;
  }
  return v;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

TrackCliOutcome parse_track_cli(const std::vector<std::string>& args) {
  std::string program = args.empty() ? kTrackProgramName : args[0];
  if (const auto slash = program.rfind('/'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }

  TrackCli cli;
  cli.config = kDefaultConfigPath;
  const CommandSpec* command = nullptr;
  std::span<const OptionSpec> options = kGlobalOptions;
  std::vector<Opt> seen;
  bool output_given = false;
  auto usage = [&] { return command ? command_usage(program, *command) : main_usage(program); };

  auto invalid = [&](const OptionSpec& spec, const std::string& value, std::string_view reason) {
    return usage_error(usage(), fmt::format("invalid value '{}' for '{}': {}", value,
                                            display_name(spec), reason));
  };

  // Applies one occurrence of `spec`; `value` is set for options with values.
  auto apply = [&](const OptionSpec& spec,
                   const std::string& value) -> std::optional<TrackCliOutcome> {
    if (spec.opt == Opt::Help) {
      TrackCliOutcome out;
      out.out = command ? command_help(program, *command) : main_help(program);
      return out;
    }
    if (spec.opt == Opt::Version) {
      TrackCliOutcome out;
      out.out = fmt::format("{} {}\n", kTrackProgramName, build::kVersion);
      return out;
    }
    if (std::find(seen.begin(), seen.end(), spec.opt) != seen.end()) {
      return usage_error(usage(), fmt::format("the argument '{}' cannot be used multiple times",
                                              display_name(spec)));
    }
    seen.push_back(spec.opt);
    std::string reason;
    switch (spec.opt) {
      case Opt::Config: cli.config = value; break;
      case Opt::Plane:
        if (value.empty()) return invalid(spec, value, "a plane name cannot be empty");
        cli.plane = value;
        break;
      case Opt::Since:
      case Opt::From:
      case Opt::To: {
        const auto t = parse_utc(value);
        if (!t) return invalid(spec, value, "expected a UTC date YYYY-MM-DD or time YYYY-MM-DDTHH:MM:SS");
        (spec.opt == Opt::Since ? cli.since : spec.opt == Opt::From ? cli.from : cli.to) = *t;
        break;
      }
      case Opt::Gap: {
        const auto v = bounded(value, 1, 86'400 * 365, &reason);
        if (!v) return invalid(spec, value, reason);
        cli.gap_s = static_cast<std::int64_t>(*v);
        break;
      }
      case Opt::Flight: {
        const auto v = bounded(value, 1, UINT32_MAX, &reason);
        if (!v) return invalid(spec, value, reason);
        cli.flight = static_cast<std::uint32_t>(*v);
        break;
      }
      case Opt::Format:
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
        (spec.opt == Opt::Width ? cli.width : cli.height) = static_cast<std::uint32_t>(*v);
        break;
      }
      case Opt::Help:
      case Opt::Version: break;
    }
    return std::nullopt;
  };

  auto find = [&](auto matches) -> const OptionSpec* {
    for (const auto& spec : options) {
      if (matches(spec)) return &spec;
    }
    return nullptr;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (command != nullptr) {
        return usage_error(usage(), fmt::format("unexpected argument '{}' found", arg));
      }
      for (const auto& c : kCommands) {
        if (c.name == arg) command = &c;
      }
      if (command == nullptr) {
        return usage_error(usage(), fmt::format("unrecognized subcommand '{}'", arg));
      }
      options = command->options;
      continue;
    }
    const bool is_long = arg[1] == '-';
    std::string name = is_long ? arg.substr(2) : arg.substr(1, 1);
    std::optional<std::string> inline_value;
    if (is_long) {
      if (const auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
    } else if (arg.size() > 2) {
      inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
    }
    const OptionSpec* spec =
        is_long ? find([&](const OptionSpec& s) { return s.long_name == name; })
                : find([&](const OptionSpec& s) { return s.short_name == name[0]; });
    if (spec == nullptr) {
      return usage_error(usage(), fmt::format("unexpected argument '{}' found",
                                              is_long ? "--" + name : arg.substr(0, 2)));
    }
    std::string value;
    if (!spec->value_name.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size() && (args[i + 1] == "-" || args[i + 1].empty() ||
                                         args[i + 1][0] != '-')) {
        value = args[++i];
      } else {
        return usage_error(usage(), fmt::format("a value is required for '{}' but none was supplied",
                                                display_name(*spec)));
      }
    } else if (inline_value) {
      return usage_error(usage(), fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                              *inline_value, display_name(*spec)));
    }
    if (auto done = apply(*spec, value)) return std::move(*done);
  }

  if (command == nullptr) return usage_error(usage(), "a subcommand is required");
  cli.command = command->command;

  if (cli.command == Command::Export || cli.command == Command::Plot) {
    const bool by_range = cli.plane || cli.from || cli.to;
    if (cli.flight && by_range) {
      return usage_error(usage(), "'--flight <N>' cannot be used with '--plane', '--from' or '--to'");
    }
    if (!cli.flight && !(cli.plane && cli.from && cli.to)) {
      return usage_error(usage(), "give either '--flight <N>' or all of '--plane <ID>', "
                                  "'--from <TIME>' and '--to <TIME>'");
    }
    if (cli.from && cli.to && *cli.from > *cli.to) {
      return usage_error(usage(), "'--from <TIME>' is later than '--to <TIME>'");
    }
  }
  if (cli.command == Command::Export) {
    if (!cli.format) return usage_error(usage(), "the argument '--format <FORMAT>' is required");
    if (cli.points && cli.format != Format::GeoJson) {
      return usage_error(usage(), "'--points' only applies to '--format geojson'");
    }
  }
  if (cli.command == Command::Plot) {
    if (!output_given) return usage_error(usage(), "the argument '--output <FILE>' is required");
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
