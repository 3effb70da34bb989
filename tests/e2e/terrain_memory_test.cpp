// The daemon's resident memory on a route across many terrain tiles, read
// from /proc while a paced replay runs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.h"
#include "support/srtm_tile.h"
#include "support/test_database.h"

namespace tervald::test {
namespace {

using namespace std::chrono_literals;

constexpr long kTileBytes = 2884802;

std::string gga(double lat, double lon) {
  const double lat_dm = std::floor(lat) * 100 + (lat - std::floor(lat)) * 60;
  const double lon_dm = std::floor(lon) * 100 + (lon - std::floor(lon)) * 60;
  const std::string body =
      fmt::format("GPGGA,120000.00,{:09.4f},N,{:010.4f},E,1,09,0.9,1500.0,M,39.1,M,,", lat_dm, lon_dm);
  std::uint8_t x = 0;
  for (const char c : body) x ^= static_cast<std::uint8_t>(c);
  return fmt::format("${}*{:02X}\r\n", body, x);
}

// "VmHWM" (the peak resident set so far) of process `pid` in bytes; -1 once
// the process is gone.
long peak_resident_bytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  long kib = -1;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// Runs a paced replay of `route` with tiles from `dem_dir`; returns the last
// peak read before the daemon ended.
long replay_peak(const ScratchDatabase& db, const TempDir& dir, const std::string& route,
                 const std::string& dem_dir) {
  ConfigOptions options;
  options.dem_path = dem_dir;
  const std::string conf = write_config(dir, db.config(), options);
  Process daemon(daemon_argv({"-c", conf, "--sim", route, "--simdelay", "25"}), daemon_env());
  long peak = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    const long now = peak_resident_bytes(daemon.pid());
    if (now < 0 || daemon.wait(0ms)) break;
    peak = now;
    std::this_thread::sleep_for(10ms);
  }
  const auto r = daemon.wait(30s);
  EXPECT_TRUE(r && r->status == 0) << (r ? r->out + r->err : "still running");
  return peak;
}

TEST(TerrainMemory, ResidentSetStaysWithinSixteenTilesOnARouteOverForty) {
  ScratchDatabase db;
  TempDir dir;
  const std::filesystem::path tiles = dir.path() / "tiles";
  std::filesystem::create_directory(tiles);
  const std::filesystem::path source = dir.path() / "tile.hgt";
  ASSERT_TRUE(write_srtm3_tile(source, [](int row, int col) {
                return static_cast<std::int16_t>(400 + (row + col) % 300);
              }).has_value());
  // Forty cells in a row, eastward along 47.5 N; then a stay in the last one
  // long enough for the peak to be read while the daemon still runs.
  std::string route;
  for (int cell = 0; cell < 40; ++cell) {
    std::filesystem::create_symlink(source, tiles / srtm3_tile_name(47, cell));
    for (const double f : {0.2, 0.5, 0.8}) route += gga(47.5, cell + f);
  }
  for (int i = 0; i < 300; ++i) route += gga(47.5, 39.5);
  const std::string route_file = dir.file("route.nmea");
  std::ofstream(route_file) << route;

  const long without_tiles = replay_peak(db, dir, route_file, dir.file("no-tiles"));
  const long with_tiles = replay_peak(db, dir, route_file, tiles.string());
  ASSERT_GT(without_tiles, 0);
  ASSERT_GT(with_tiles, 0);
  // Every fix of the route was stored, with its height above ground.
  EXPECT_EQ(db.sql().value("SELECT COUNT(*) FROM TrackHistory WHERE agl > 0"),
            std::to_string(40 * 3 + 300));

  const long grown = with_tiles - without_tiles;
  // The rest of the daemon varies by less than this from run to run.
  long slack = 4L << 20;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow of the tiles' memory (one byte per eight), and its
  // own allocator, which varies more from run to run.
  slack += 16 * kTileBytes / 8 + (4L << 20);
#endif
  std::cout << "peak resident set: " << without_tiles / 1024 << " KiB without tiles, "
            << with_tiles / 1024 << " KiB with 40 tiles on the route (+" << grown / 1024
            << " KiB, " << grown * 100 / (16 * kTileBytes) << "% of 16 tiles)\n";
  EXPECT_LE(grown, 16 * kTileBytes + slack);
  // Sixteen tiles are held, and the measurement sees them.
  EXPECT_GE(grown, 16 * kTileBytes - slack);
}

}  // namespace
}  // namespace tervald::test
