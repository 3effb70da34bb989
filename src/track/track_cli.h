// The command line of tervald-track: a subcommand and its options, help,
// version, and the parse outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "track/export_writer.h"
#include "track/flights.h"
#include "track/utc_time.h"

namespace tervald::track {

inline constexpr const char* kTrackProgramName = "tervald-track";
inline constexpr std::uint32_t kDefaultPlotWidth = 1200;
inline constexpr std::uint32_t kDefaultPlotHeight = 900;

enum class Command : std::uint8_t { Flights, Export, Plot, Status };

inline constexpr std::int64_t kDefaultWindowS = 86'400;

struct TrackCli {
  std::string config;
  Command command = Command::Flights;
  std::optional<std::string> plane;
  std::optional<MicrosUtc> since;  // flights
  std::int64_t gap_s = kDefaultGapS;
  std::optional<std::uint32_t> flight;  // export, plot: by number ...
  std::optional<MicrosUtc> from;        // ... or by plane and time range
  std::optional<MicrosUtc> to;
  std::optional<Format> format;  // export
  std::string output = "-";      // export: "-" is standard output; plot: a .png or .svg
  bool points = false;
  std::uint32_t width = kDefaultPlotWidth;  // plot, pixels (points for SVG)
  std::uint32_t height = kDefaultPlotHeight;
  std::int64_t window_s = kDefaultWindowS;  // status
  bool json = false;                        // status
};

// What parsing decided: run with `cli`, or end now with `status` after
// writing `out` to standard output and `err` to standard error.
struct TrackCliOutcome {
  std::optional<TrackCli> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (args[0] is the invoked program path).
TrackCliOutcome parse_track_cli(const std::vector<std::string>& args);

}  // namespace tervald::track
