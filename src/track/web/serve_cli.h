// The command line of tervald-track serve, parsed apart from the other
// commands: its options and help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "track/flights.h"
#include "track/web/http_server.h"

namespace tervald::track::web {

inline constexpr const char* kDefaultListen = "127.0.0.1:8080";
inline constexpr std::int64_t kDefaultLiveMinutes = 10;

struct ServeCli {
  std::string config;
  ListenAddress listen;
  std::int64_t live_minutes = kDefaultLiveMinutes;
  std::int64_t gap_s = kDefaultGapS;
};

struct ServeCliOutcome {
  std::optional<ServeCli> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// True when the first command word of `args` is "serve" (after -c FILE).
bool is_serve_command(const std::vector<std::string>& args);

// Parses "tervald-track [-c FILE] serve [OPTIONS]" (args[0] is the program).
ServeCliOutcome parse_serve_cli(const std::vector<std::string>& args);

}  // namespace tervald::track::web
