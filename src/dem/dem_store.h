// Terrain elevation from SRTM3 tiles: the height of a position above the
// ground, with each 1x1 degree tile read from one directory on first use and
// kept in memory for the rest of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tervald::dem {

// Size of a valid SRTM3 file: 1201 x 1201 big-endian 16-bit samples.
inline constexpr std::size_t TILE_FILE_BYTES = 2884802;
// Samples per row and rows per file; row 0 is the northern edge.
inline constexpr std::size_t kTileSide = 1201;
// The sample value of a void (no data).
inline constexpr std::int16_t kVoidSample = -32768;

// The file name of the tile that covers (lat, lon) in degrees, named after the
// cell's south-west corner: "N47E008.hgt", "S34W071.hgt". NaN gives "S00" or
// "W000"; degrees beyond the 32-bit range saturate.
std::string tile_name(double lat, double lon);

class DemStore {
 public:
  // An empty store over `tile_dir` (a trailing "/" is allowed, "" means the
  // working directory). Touches no file and cannot fail.
  explicit DemStore(std::string tile_dir);

  // Altitude `alt` (metres above mean sea level) minus the ground elevation
  // under (lat, lon) in degrees, in metres; 0.0 when the elevation is not
  // known (tile missing or unreadable, void sample). The elevation is the
  // grid post at the south-west corner of the 3-arc-second cell holding the
  // position. Loads the tile on the first lookup in its cell, logging under
  // tervald_ng::dem; a tile that failed is not tried again. Later lookups in
  // the cell touch no file and allocate nothing.
  double height_above_ground(double lat, double lon, double alt);

 private:
  // kTileSide * kTileSide samples in file order, in the machine's byte order;
  // null records a tile that could not be loaded.
  using TileSamples = std::unique_ptr<const std::int16_t[]>;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  const std::int16_t* tile(std::string_view name);

  std::string tile_dir_;
  std::unordered_map<std::string, TileSamples, NameHash, std::equal_to<>> tiles_;
};

}  // namespace tervald::dem
