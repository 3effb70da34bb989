/*
 * Turns the process arguments into either a filled Cli to run with or a status and texts to end
 * the process with. One option table serves both the help text and the walk over the arguments, so
 * the two accept and describe the same options. parse_cli lends its callbacks to cli::walk, and an
 * Exit that comes back from there ends the parse.
 */
#include "app/cli.h"

#include <array>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/cli_engine.h"

namespace tervald {
namespace {

enum class Opt : std::uint8_t {
  Config, LogLevel, CreateTables, BuildInfo, NmeaOnly, Sim, SimDelay, Record, Help, Version
};

// The defaults here are text; an absent option keeps the value Cli itself starts with, so the 100
// of simdelay stands in both places and must change in both.
constexpr std::array<cli::Option, 10> kOptions = {{
    {Opt::Config, 'c', "config", "CONFIG", "Path to config file", kDefaultConfigPath},
    {Opt::LogLevel, 'l', "log-level", "LOG_LEVEL", "Log level (error, warn, info, debug, trace)",
     ""},
    {Opt::CreateTables, '\0', "createtables", "", "Create database tables and exit", ""},
    {Opt::BuildInfo, '\0', "build-info", "", "Print version with build info and exit", ""},
    {Opt::NmeaOnly, '\0', "nmea-only", "", "Force NMEA-only mode (skip UBX configuration)", ""},
    {Opt::Sim, '\0', "sim", "SIM",
     "Simulate from a recorded NMEA/UBX log file instead of serial port", ""},
    {Opt::SimDelay, '\0', "simdelay", "SIMDELAY",
     "Delay between simulated records in ms (default: 100 = 10Hz)", "100"},
    {Opt::Record, '\0', "record", "RECORD",
     "Record raw serial data to a file (while also processing normally)", ""},
    {Opt::Help, 'h', "help", "", "Print help", ""},
    {Opt::Version, 'V', "version", "", "Print version", ""},
}};

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS]", program);
}

std::string help_text(std::string_view program) {
  return fmt::format("{}\n\n{}\n\n{}", build::kAbout, usage_line(program),
                     cli::options_text(kOptions));
}

// Leaves outcome.cli empty, which is how the caller knows to end instead of run.
CliOutcome ended(cli::Exit exit) {
  CliOutcome outcome;
  outcome.status = exit.status;
  outcome.out = std::move(exit.out);
  outcome.err = std::move(exit.err);
  return outcome;
}

}  // namespace

CliOutcome parse_cli(const std::vector<std::string>& args) {
  const std::string program = cli::program_name(args, build::kProgramName);
  Cli parsed;

  // Applies one occurrence of `option`; `value` is set for options with values.
  auto apply = [&](const cli::Option& option,
                   const std::string& value) -> std::optional<cli::Exit> {
    // Plain assignment: if an option is applied twice, the later value replaces the earlier.
    switch (option.as<Opt>()) {
      case Opt::Config: parsed.config = value; break;
      case Opt::LogLevel: parsed.log_level = value; break;
      case Opt::CreateTables: parsed.createtables = true; break;
      case Opt::BuildInfo: parsed.build_info = true; break;
      case Opt::NmeaOnly: parsed.nmea_only = true; break;
      case Opt::Sim: parsed.sim = value; break;
      case Opt::Record: parsed.record = value; break;
      case Opt::SimDelay: {
        std::string reason;
        // A refused number returns before the assignment, and its reason goes into the usage
        // error.
        const auto v = cli::parse_u64(value, &reason);
        if (!v) {
          return cli::usage_error(usage_line(program), cli::invalid_value(option, value, reason));
        }
        parsed.simdelay = *v;
        break;
      }
      case Opt::Help: return cli::Exit{0, help_text(program), ""};
      case Opt::Version:
        return cli::Exit{0, fmt::format("{} {}\n", build::kProgramName, build::kVersion), ""};
    }
    // An empty result means the option was taken and the parse may go on.
    return std::nullopt;
  };

  // The callbacks hold references to the locals program and parsed, so the grammar must not
  // outlive this call.
  const cli::Grammar grammar{
      .options = [] { return std::span<const cli::Option>(kOptions); },
      .usage = [&] { return usage_line(program); },
      .option = apply,
      .operand = [&](const std::string& arg) -> std::optional<cli::Exit> {
        return cli::usage_error(usage_line(program),
                                fmt::format("unexpected argument '{}' found", arg));
      },
  };
  // Whatever parsed has gathered by then is dropped.
  if (auto exit = cli::walk(args, grammar)) return ended(std::move(*exit));

  CliOutcome outcome;
  outcome.cli = std::move(parsed);
  return outcome;
}

}  // namespace tervald
