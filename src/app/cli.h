// The command line: options, help, version, and the parse outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tervald {

struct Cli {
  std::string config = kDefaultConfigPath;
  std::optional<std::string> log_level;
  bool createtables = false;
  bool build_info = false;
  bool nmea_only = false;
  std::optional<std::string> sim;
  std::uint64_t simdelay = 100;  // milliseconds
  std::optional<std::string> record;
};

// What parsing decided: run with `cli`, or end the process now with `status`
// after writing `out` to standard output and `err` to standard error (help,
// version, command-line errors).
struct CliOutcome {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (args[0] is the invoked program path).
CliOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace tervald
