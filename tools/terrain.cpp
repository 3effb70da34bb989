// The invented terrain: gentle hills from a few octaves of value noise,
// foothills rising to the south, a flat valley floor at the field elevation
// around the runway and under its western approach, and a lake. The same
// everywhere for every flight.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>

#include "base/unique_fd.h"
#include "flight_path.h"
#include "flight_sim.h"
#include "sim_random.h"

namespace tervald::sim {
namespace {

using detail::Enu;

constexpr int kTileSamples = 1201;
constexpr std::size_t kTileFileBytes = 2884802;
constexpr double kLakeLevelM = 398.0;
constexpr double kFlatRadiusM = 300.0;       // airfield flat within this of the runway
constexpr double kValleyBlendM = 2500.0;     // from flat floor to full hills
constexpr double kApproachLengthM = 5000.0;  // valley under the western approach

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

// Smooth noise in [-1, 1] on a unit lattice.
double value_noise(double x, double y, std::uint64_t salt) {
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  auto corner = [&](double cx, double cy) {
    const auto ix = static_cast<std::uint64_t>(static_cast<std::int64_t>(cx));
    const auto iy = static_cast<std::uint64_t>(static_cast<std::int64_t>(cy));
    detail::Rng rng(ix * 0x9E3779B97F4A7C15ULL ^ iy * 0xC2B2AE3D27D4EB4FULL ^ salt);
    return rng.uniform(-1.0, 1.0);
  };
  const double tx = x - fx;
  const double ty = y - fy;
  const double sx = tx * tx * tx * (tx * (tx * 6.0 - 15.0) + 10.0);
  const double sy = ty * ty * ty * (ty * (ty * 6.0 - 15.0) + 10.0);
  const double top = std::lerp(corner(fx, fy), corner(fx + 1.0, fy), sx);
  const double bottom = std::lerp(corner(fx, fy + 1.0), corner(fx + 1.0, fy + 1.0), sx);
  return std::lerp(top, bottom, sy);
}

// One octave, its lattice turned by `turn_rad` so that the octaves' grid
// lines do not line up into visible squares.
double octave(Enu p, double wavelength_m, double turn_rad, std::uint64_t salt) {
  const double x = (p.east_m * std::cos(turn_rad) - p.north_m * std::sin(turn_rad)) / wavelength_m;
  const double y = (p.east_m * std::sin(turn_rad) + p.north_m * std::cos(turn_rad)) / wavelength_m;
  return value_noise(x, y, salt);
}

double hills_m(Enu p) {
  const double south = std::clamp(-p.north_m / 30000.0, 0.0, 1.0);
  return 470.0 + 120.0 * octave(p, 6000.0, 0.0, 11) + 50.0 * octave(p, 2500.0, 0.7, 12) +
         18.0 * octave(p, 1000.0, 1.9, 13) + 6.0 * octave(p, 400.0, 2.6, 14) + 300.0 * south;
}

// Distance from the extended centreline west of the runway, where the
// aircraft comes in on its final.
double distance_to_approach_m(Enu p) {
  const double h = detail::kRunwayHeadingDeg * std::numbers::pi / 180.0;
  const Enu along{std::sin(h), std::cos(h)};
  const double west_end = -0.5 * detail::kRunwayLengthM;
  const double t = std::clamp(p.east_m * along.east_m + p.north_m * along.north_m,
                              west_end - kApproachLengthM, west_end);
  const double dx = p.east_m - t * along.east_m;
  const double dy = p.north_m - t * along.north_m;
  return std::hypot(dx, dy);
}

double elevation_m(Enu p) {
  const double floor_m = kFieldElevationM;
  const double valley = std::min(detail::distance_to_runway_m(p), distance_to_approach_m(p));
  double h = floor_m + smoothstep((valley - kFlatRadiusM) / kValleyBlendM) * (hills_m(p) - floor_m);

  // Lake south-west of the field: an ellipse of still water, its shore
  // rising into the hills.
  const double a = 35.0 * std::numbers::pi / 180.0;
  const double dx = p.east_m + 3000.0;
  const double dy = p.north_m + 3500.0;
  const double u = (dx * std::cos(a) + dy * std::sin(a)) / 1800.0;
  const double v = (-dx * std::sin(a) + dy * std::cos(a)) / 600.0;
  const double q = std::hypot(u, v);
  if (q <= 1.0) return kLakeLevelM;
  if (q >= 1.8) return h;
  const double shore = smoothstep((q - 1.0) / 0.8);
  return kLakeLevelM + 1.0 + shore * std::max(h - kLakeLevelM - 1.0, 0.0);
}

int cell_of(double deg) {
  return static_cast<int>(std::floor(deg));
}

}  // namespace

std::string tile_name(double lat_deg, double lon_deg) {
  const int lat = cell_of(lat_deg);
  const int lon = cell_of(lon_deg);
  return fmt::format("{}{:02d}{}{:03d}.hgt", lat >= 0 ? 'N' : 'S', std::abs(lat),
                     lon >= 0 ? 'E' : 'W', std::abs(lon));
}

std::int16_t terrain_post_m(int cell_lat, int cell_lon, int row, int col) {
  const detail::LatLon post{cell_lat + 1.0 - row / 1200.0, cell_lon + col / 1200.0};
  return static_cast<std::int16_t>(
      std::lround(std::clamp(elevation_m(detail::to_enu(post)), -500.0, 9000.0)));
}

std::vector<std::uint8_t> airfield_tile_bytes() {
  const int cell_lat = cell_of(kFieldLatDeg);
  const int cell_lon = cell_of(kFieldLonDeg);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kTileFileBytes);
  for (int row = 0; row < kTileSamples; ++row) {
    for (int col = 0; col < kTileSamples; ++col) {
      const auto sample = static_cast<std::uint16_t>(terrain_post_m(cell_lat, cell_lon, row, col));
      bytes.push_back(static_cast<std::uint8_t>(sample >> 8));  // big-endian
      bytes.push_back(static_cast<std::uint8_t>(sample & 0xFF));
    }
  }
  return bytes;
}

Result<std::filesystem::path> write_airfield_tile(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / tile_name(kFieldLatDeg, kFieldLonDeg);
  const std::vector<std::uint8_t> bytes = airfield_tile_bytes();
  auto fail = [&](int err) {
    return Error::os(err).context(fmt::format("could not write {}", path.string()));
  };

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return fail(errno);
  return path;
}

}  // namespace tervald::sim
