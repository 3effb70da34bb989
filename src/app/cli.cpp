#include "app/cli.h"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "base/build_info.h"

namespace tervald {
namespace {

enum class Opt : std::uint8_t {
  Config, LogLevel, CreateTables, BuildInfo, NmeaOnly, Sim, SimDelay, Record, Help, Version
};

// One table drives parsing, the help screen and every error text.
struct OptionSpec {
  Opt opt;
  char short_name;                // '\0' when there is none
  std::string_view long_name;     // without the leading "--"
  std::string_view value_name;    // empty for flags
  std::string_view help;
  std::string_view default_text;  // shown as "[default: ...]" when not empty
};

constexpr std::array<OptionSpec, 10> kOptions = {{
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

std::string display_name(const OptionSpec& spec) {
  if (spec.value_name.empty()) return fmt::format("--{}", spec.long_name);
  return fmt::format("--{} <{}>", spec.long_name, spec.value_name);
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS]", program);
}

std::string help_text(std::string_view program) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& spec : kOptions) {
    std::string head = spec.short_name != '\0' ? fmt::format("-{}, ", spec.short_name) : "    ";
    head += display_name(spec);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", build::kAbout, usage_line(program));
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    const auto& spec = kOptions[i];
    out += fmt::format("  {:<{}}  {}", heads[i], width, spec.help);
    if (!spec.default_text.empty()) out += fmt::format(" [default: {}]", spec.default_text);
    out += '\n';
  }
  return out;
}

CliOutcome usage_error(std::string_view program, std::string_view problem) {
  CliOutcome outcome;
  outcome.status = 2;
  outcome.err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                            usage_line(program));
  return outcome;
}

const OptionSpec* find_long(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (spec.long_name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* find_short(char c) {
  for (const auto& spec : kOptions) {
    if (spec.short_name == c) return &spec;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text, std::string* reason) {
  if (text.empty()) {
    *reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      *reason = "invalid digit found in string";
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) {
    *reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return value;
}

CliOutcome parse_cli(const std::vector<std::string>& args) {
  std::string program = args.empty() ? build::kProgramName : args[0];
  if (const auto slash = program.rfind('/'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }

  Cli cli;
  std::array<bool, kOptions.size()> seen{};
  bool positional_only = false;

  // Applies one occurrence of `spec`; `value` is set for options with values.
  auto apply = [&](const OptionSpec& spec,
                   const std::optional<std::string>& value) -> std::optional<CliOutcome> {
    const auto index = static_cast<std::size_t>(&spec - kOptions.data());
    if (spec.opt == Opt::Help) {
      CliOutcome out;
      out.out = help_text(program);
      return out;
    }
    if (spec.opt == Opt::Version) {
      CliOutcome out;
      out.out = fmt::format("{} {}\n", build::kProgramName, build::kVersion);
      return out;
    }
    if (seen[index]) {
      return usage_error(
          program, fmt::format("the argument '{}' cannot be used multiple times", display_name(spec)));
    }
    seen[index] = true;
    switch (spec.opt) {
      case Opt::Config: cli.config = *value; break;
      case Opt::LogLevel: cli.log_level = *value; break;
      case Opt::CreateTables: cli.createtables = true; break;
      case Opt::BuildInfo: cli.build_info = true; break;
      case Opt::NmeaOnly: cli.nmea_only = true; break;
      case Opt::Sim: cli.sim = *value; break;
      case Opt::Record: cli.record = *value; break;
      case Opt::SimDelay: {
        std::string reason;
        const auto parsed = parse_u64(*value, &reason);
        if (!parsed) {
          return usage_error(program, fmt::format("invalid value '{}' for '{}': {}", *value,
                                                  display_name(spec), reason));
        }
        cli.simdelay = *parsed;
        break;
      }
      case Opt::Help:
      case Opt::Version: break;
    }
    return std::nullopt;
  };

  // Takes the value of `spec` from the next argument. A next argument that
  // looks like an option is not taken as a value.
  auto next_value = [&](const OptionSpec& spec, std::size_t& i,
                        std::string_view typed) -> std::variant<std::string, CliOutcome> {
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      std::string problem = fmt::format(
          "a value is required for '{}' but none was supplied", display_name(spec));
      if (i + 1 < args.size()) {
        problem += fmt::format("\n\n  tip: to pass '{}' as a value, use '{}={}'", args[i + 1],
                               typed, args[i + 1]);
      }
      return usage_error(program, problem);
    }
    return args[++i];
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (positional_only || arg.size() < 2 || arg[0] != '-') {
      return usage_error(program, fmt::format("unexpected argument '{}' found", arg));
    }
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    std::optional<CliOutcome> done;
    if (arg[1] == '-') {
      const std::string body = arg.substr(2);
      const auto eq = body.find('=');
      const OptionSpec* spec = find_long(body.substr(0, eq));
      if (spec == nullptr) {
        return usage_error(program, fmt::format("unexpected argument '{}' found",
                                                eq == std::string::npos ? arg : arg.substr(0, eq + 2)));
      }
      std::optional<std::string> value;
      if (!spec->value_name.empty()) {
        if (eq != std::string::npos) {
          value = body.substr(eq + 1);
        } else {
          auto v = next_value(*spec, i, "--" + std::string(spec->long_name));
          if (auto* failed = std::get_if<CliOutcome>(&v)) return std::move(*failed);
          value = std::get<std::string>(std::move(v));
        }
      } else if (eq != std::string::npos) {
        return usage_error(program, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                body.substr(eq + 1), display_name(*spec)));
      }
      done = apply(*spec, value);
    } else {
      // A cluster of short options; one that takes a value takes the rest.
      for (std::size_t k = 1; k < arg.size() && !done; ++k) {
        const OptionSpec* spec = find_short(arg[k]);
        if (spec == nullptr) {
          return usage_error(program, fmt::format("unexpected argument '-{}' found", arg[k]));
        }
        std::optional<std::string> value;
        if (!spec->value_name.empty()) {
          std::string rest = arg.substr(k + 1);
          if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
          if (k + 1 < arg.size()) {
            value = rest;
          } else {
            auto v = next_value(*spec, i, fmt::format("-{}", spec->short_name));
            if (auto* failed = std::get_if<CliOutcome>(&v)) return std::move(*failed);
            value = std::get<std::string>(std::move(v));
          }
          k = arg.size();
        }
        done = apply(*spec, value);
      }
    }
    if (done) return std::move(*done);
  }

  CliOutcome outcome;
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace tervald
