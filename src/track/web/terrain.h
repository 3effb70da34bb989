// The offline basemap: Web-Mercator XYZ tiles drawn from the SRTM3 tiles of
// the daemon's terrain directory, a Horn hillshade over a colour ramp by
// elevation, with a plain background where no terrain tile exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tervald::track::web {

// Deepest zoom level served: at z12 a pixel is about 25 m, below the SRTM3
// post spacing of about 90 m.
inline constexpr int kMaxTileZoom = 12;
// Terrain tiles held in memory at most (2.9 MB each).
inline constexpr std::size_t kMaxTerrainCells = 24;
// Bytes of rendered PNG tiles kept for reuse.
inline constexpr std::size_t kTileCacheBytes = 64u << 20;
// Tile edge in pixels.
inline constexpr int kTilePixels = 256;

// The illumination (0 ... 1) of the centre of a 3 x 3 block of elevations
// in metres, row by row from the north, posts `dx_m` apart west to east and
// `dy_m` apart north to south: Horn's slope and aspect, light from azimuth
// 315 degrees at 45 degrees above the horizon. Flat ground gives sin(45°).
double horn_hillshade(const std::array<double, 9>& z, double dx_m, double dy_m);

// The colour of the ramp at `elevation_m`, as 0xRRGGBB.
std::uint32_t elevation_colour(double elevation_m);

// Web-Mercator: the latitude and longitude in degrees of a point of the
// world at zoom `z`, given in tile units (x, y from the north-west corner).
double tile_lon(double x, int z);
double tile_lat(double y, int z);

// Elevations from the SRTM3 files in one directory, loaded on demand and
// kept while among the most recently used. Safe to share between threads.
class TerrainGrid {
 public:
  explicit TerrainGrid(std::string dir) : dir_(std::move(dir)) {}

  using Cell = std::vector<std::int16_t>;  // 1201 x 1201 posts, row 0 north

  // The posts of the cell whose south-west corner is (lat, lon) in whole
  // degrees; null when no valid file exists.
  std::shared_ptr<const Cell> cell(int lat, int lon);

  // Ground elevation in metres at (lat, lon) in degrees, interpolated
  // between the four surrounding posts; nullopt without terrain there.
  std::optional<double> elevation(double lat, double lon);

 private:
  std::string dir_;
  std::mutex mutex_;
  struct Entry {
    std::shared_ptr<const Cell> posts;  // null for a missing file
    std::uint64_t last_use = 0;
  };
  std::map<std::pair<int, int>, Entry> cells_;
  std::size_t loaded_ = 0;
  std::uint64_t uses_ = 0;
};

// Renders tile (z, x, y) of `grid` as a PNG. Fails for a zoom above
// kMaxTileZoom or x, y outside the zoom's grid.
Result<std::string> render_tile(TerrainGrid& grid, int z, int x, int y);

// Rendered tiles, the least recently used dropped beyond kTileCacheBytes.
class TileCache {
 public:
  explicit TileCache(TerrainGrid& grid) : grid_(grid) {}
  // The PNG of tile (z, x, y), rendered on first use.
  Result<std::shared_ptr<const std::string>> get(int z, int x, int y);

 private:
  using Key = std::uint64_t;
  TerrainGrid& grid_;
  std::mutex mutex_;
  std::list<Key> order_;  // most recent first
  struct Entry {
    std::shared_ptr<const std::string> png;
    std::list<Key>::iterator pos;
  };
  std::unordered_map<Key, Entry> tiles_;
  std::size_t bytes_ = 0;
};

}  // namespace tervald::track::web
