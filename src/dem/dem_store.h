// Terrain elevation from SRTM3 tiles: the height of a position above the
// ground, with each 1x1 degree tile read from one directory on first use and
// kept in memory while it is among the most recently used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dem/tile_memory.h"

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

// Tiles held in memory at most: about 46 MB, whatever the route.
inline constexpr std::size_t kMaxLoadedTiles = 16;
// A missing or unreadable tile is looked for again after this long.
inline constexpr std::chrono::minutes kTileRetryInterval{10};

class DemStore {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  // An empty store over `tile_dir` (a trailing "/" is allowed, "" means the
  // working directory). Touches no file and cannot fail. `clock` (the
  // monotonic clock when empty) times the retries of missing tiles.
  explicit DemStore(std::string tile_dir, ClockFn clock = {});

  // Altitude `alt` (metres above mean sea level) minus the ground elevation
  // under (lat, lon) in degrees, in metres; 0.0 when the elevation is not
  // known (tile missing or unreadable, void sample). The elevation is the
  // grid post at the south-west corner of the 3-arc-second cell holding the
  // position. Loads the tile on the first lookup in its cell, logging under
  // tervald_ng::dem, and releases the least recently used tile when more
  // than kMaxLoadedTiles would be held. A tile that failed is tried again on
  // a lookup kTileRetryInterval later, without a new WARN while it still
  // fails. Later lookups in a loaded cell touch no file and allocate nothing.
  double height_above_ground(double lat, double lon, double alt);

  // Tiles held in memory now.
  std::size_t loaded_tiles() const { return loaded_; }
  // Tiles looked up whose file is missing or unreadable, each counted once
  // until it loads.
  std::size_t missing_tiles() const { return tiles_.size() - loaded_; }

 private:
  struct Entry {
    TileMemory samples;        // empty while the tile is unavailable
    std::uint64_t last_use = 0;
    Clock::time_point retry_at{};  // for an unavailable tile
  };

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  const std::int16_t* tile(std::string_view name);
  std::string path_of(std::string_view name) const;
  void release_least_recently_used();

  std::string tile_dir_;
  ClockFn clock_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> tiles_;
  std::size_t loaded_ = 0;
  std::uint64_t uses_ = 0;
};

}  // namespace tervald::dem
