// tervald-flightgen: writes a sample flight (the raw receiver stream) and the
// SRTM3 tile of its area into a directory, for `tervald-ng --sim`.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "flight_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: tervald-flightgen --out DIR [--seed N] [--minutes M] [--nmea-only | --ubx-only]\n"
    "\n"
    "Writes DIR/flight.ubx, the byte stream of a u-blox M8 in a light aircraft\n"
    "(10 Hz UBX NAV-PVT and 1 Hz NMEA), and the SRTM3 tile of the area, then\n"
    "prints one summary line.\n"
    "\n"
    "  --out DIR      output directory (created if missing)\n"
    "  --seed N       route, noise and satellites (default 1)\n"
    "  --minutes M    flight length, power-on to standstill, 1 to 30 (default 6;\n"
    "                 the shortest route takes about 5.5)\n"
    "  --nmea-only    leave out the UBX frames\n"
    "  --ubx-only     leave out the NMEA sentences\n";

// Returns 2 so that main can pass it straight on as the exit status; failures to create or write
// files give 1 instead.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "tervald-flightgen: %s\n\n%s", problem.c_str(), kUsage);
  return 2;
}

// Accepts the text only if from_chars consumes all of it, so "12x", an empty string and leading
// spaces fail. On "12x" `out` has already become 12, so callers must not use it after a false
// return.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
  tervald::sim::FlightOptions options;
  std::filesystem::path out_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Steps `i` past the option's value so that the loop does not read it as an option. The next
    // argument is taken as it stands, even if it begins with dashes; null means there was none.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--out") {
      const char* v = value();
      if (v == nullptr) return usage_error("--out needs a directory");
      out_dir = v;
    } else if (arg == "--seed") {
      const char* v = value();
      if (v == nullptr || !parse_number(v, options.seed))
        return usage_error("--seed needs an unsigned integer");
    } else if (arg == "--minutes") {
      const char* v = value();
      // Refuses 0.5 or 31 here, because simulate_truth would quietly clamp them to 1 or 30.
      if (v == nullptr || !parse_number(v, options.minutes) || options.minutes < 1.0 ||
          options.minutes > 30.0) {
        return usage_error("--minutes needs a number from 1 to 30");
      }
    } else if (arg == "--nmea-only") {
      options.ubx = false;
    } else if (arg == "--ubx-only") {
      options.nmea = false;
    } else {
      return usage_error(fmt::format("unexpected argument '{}'", arg));
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (out_dir.empty()) return usage_error("--out is required");
  if (!options.ubx && !options.nmea) return usage_error("--nmea-only and --ubx-only leave nothing");

  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing; a directory that already
  // exists is no error.
  std::filesystem::create_directories(out_dir, ec);
  if (ec) {
    std::fprintf(stderr, "tervald-flightgen: could not create %s: %s\n", out_dir.c_str(),
                 ec.message().c_str());
    return 1;
  }

  const tervald::sim::Flight flight = tervald::sim::generate_flight(options);
  const std::filesystem::path stream_path = out_dir / "flight.ubx";
  {
    // Binary mode keeps the bytes as they are; text mode on some platforms would alter line ends
    // inside the stream.
    std::ofstream file(stream_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(flight.stream.data()),
               static_cast<std::streamsize>(flight.stream.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the test below.
    // The error state stays set, so that one test covers open, write and close.
    file.close();
    if (!file) {
      std::fprintf(stderr, "tervald-flightgen: could not write %s: %s\n", stream_path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  // Needs the directory made above. If this fails, flight.ubx is already written and stays.
  auto tile = tervald::sim::write_airfield_tile(out_dir);
  if (!tile) {
    std::fprintf(stderr, "tervald-flightgen: %s\n", tile.error().message().c_str());
    return 1;
  }

  const tervald::sim::FlightSummary& s = flight.summary;
  fmt::print(
      "{}: {} bytes, {} NAV-PVT frames ({} fixes), {} GGA sentences ({} fixes), {:.1f} min; tile "
      "{}\n",
      stream_path.string(), s.bytes, s.ubx.messages, s.ubx.fixes, s.nmea.messages, s.nmea.fixes,
      s.duration_s / 60.0, tile->string());
  return 0;
}
