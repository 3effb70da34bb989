/*
 * Draws shaded relief map tiles as PNG from files of elevation posts, one file per degree cell.
 * TileCache::get answers from memory or calls render_tile, which works out the cells under the
 * tile, fetches them through a CellWindow, samples a height per pixel and colours it by height and
 * slope. TerrainGrid and TileCache each guard their own least-recently-used store with a mutex,
 * and drawing happens outside the tile cache's lock. Both hand out shared pointers, so an evicted
 * cell or image stays valid for whoever still holds it.
 */
#include "track/web/terrain.h"

#include <cairo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/unique_fd.h"
#include "dem/dem_store.h"

namespace tervald::track::web {

namespace {

constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kEarthRadiusM = 6'378'137.0;  // the Web-Mercator sphere
constexpr int kPosts = static_cast<int>(dem::kTileSide);
constexpr int kLastPost = kPosts - 1;
constexpr std::uint32_t kBackground = 0xE8E8E4;

// Returns null for a file that is missing, unreadable or not exactly dem::TILE_FILE_BYTES long, so
// a truncated file is never used in part. The buffer of kPosts x kPosts posts has to hold that
// many bytes.
std::shared_ptr<TerrainGrid::Cell> load_cell(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  auto posts = std::make_shared<TerrainGrid::Cell>(static_cast<std::size_t>(kPosts) * kPosts);
  char* out = reinterpret_cast<char*>(posts->data());
  std::size_t done = 0;
  char extra = 0;
  while (true) {
    // With the buffer full, one more byte is asked for: end of file confirms the length, and a
    // byte read means that the file is too long.
    const bool full = done == dem::TILE_FILE_BYTES;
    const ssize_t n = full ? ::read(fd.get(), &extra, 1)
                           : ::read(fd.get(), out + done, dem::TILE_FILE_BYTES - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    if (full) return nullptr;  // longer than an SRTM3 file
    done += static_cast<std::size_t>(n);
  }
  if (done != dem::TILE_FILE_BYTES) return nullptr;
  // The files store big-endian numbers. The bytes 01 2C are read as 0x2C01 on a little-endian
  // machine and swapped to 0x012C, which is 300 m.
  if constexpr (std::endian::native == std::endian::little) {
    for (std::int16_t& v : *posts) {
      const auto u = static_cast<std::uint16_t>(v);
      v = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
    }
  }
  return posts;
}

// Bilinear between the four posts around (row, col) of one cell; a void
// post leaves the nearest one as the answer, or none.
std::optional<double> interpolate(const TerrainGrid::Cell& posts, double row, double col) {
  // Stops one short of the last post so that r0 + 1 and c0 + 1 exist. On the last row r0 is
  // kLastPost - 1 and fr is 1, which still selects that row.
  const int r0 = std::clamp(static_cast<int>(row), 0, kLastPost - 1);
  const int c0 = std::clamp(static_cast<int>(col), 0, kLastPost - 1);
  const double fr = std::clamp(row - r0, 0.0, 1.0);
  const double fc = std::clamp(col - c0, 0.0, 1.0);
  auto at = [&](int r, int c) { return posts[static_cast<std::size_t>(r) * kPosts + c]; };
  const std::int16_t a = at(r0, c0), b = at(r0, c0 + 1), c = at(r0 + 1, c0), d = at(r0 + 1, c0 + 1);
  if (a == dem::kVoidSample || b == dem::kVoidSample || c == dem::kVoidSample ||
      d == dem::kVoidSample) {
    const std::int16_t nearest = at(r0 + (fr >= 0.5 ? 1 : 0), c0 + (fc >= 0.5 ? 1 : 0));
    if (nearest == dem::kVoidSample) return std::nullopt;
    return nearest;
  }
  // Blends along the columns first, then between the rows. With a, b, c, d = 100, 200, 300, 400,
  // fc = 0.25 and fr = 0.5, the rows give 125 and 325 and the result is 225.
  return (a * (1 - fc) + b * fc) * (1 - fr) + (c * (1 - fc) + d * fc) * fr;
}

// The cells one tile needs, fetched once so that sampling takes no lock.
class CellWindow {
 public:
  // Stores the cells row by row from the south-west, the layout that elevation() indexes. A
  // missing cell keeps its place as a null pointer.
  CellWindow(TerrainGrid& grid, int lat0, int lat1, int lon0, int lon1)
      : lat0_(lat0), lon0_(lon0), width_(lon1 - lon0 + 1) {
    for (int la = lat0; la <= lat1; ++la) {
      for (int lo = lon0; lo <= lon1; ++lo) {
        auto c = grid.cell(la, lo);
        any_ = any_ || c != nullptr;
        cells_.push_back(std::move(c));
      }
    }
  }
  bool any() const { return any_; }

  std::optional<double> elevation(double lat, double lon) const {
    const double la = std::floor(lat);
    const double lo = std::floor(lon);
    // With lat0_ 46, lon0_ 7 and width_ 3, the point 47.25, 8.5 falls in cell 1 * 3 + 1 = 4. The
    // check below is on this single index, so callers must keep the longitude within the window;
    // one past its edge could select a cell of another row.
    const int i = (static_cast<int>(la) - lat0_) * width_ + (static_cast<int>(lo) - lon0_);
    if (i < 0 || static_cast<std::size_t>(i) >= cells_.size() || !cells_[i]) return std::nullopt;
    // Rows count from the north edge of the cell and columns from the west: latitude 47.25 lies
    // 0.75 of the way down from 48.
    return interpolate(*cells_[i], (la + 1 - lat) * kLastPost, (lon - lo) * kLastPost);
  }

 private:
  int lat0_, lon0_, width_;
  bool any_ = false;
  std::vector<std::shared_ptr<const TerrainGrid::Cell>> cells_;
};

// Cairo delivers the PNG in pieces, so each one is appended to the string passed as closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::uint32_t shade_colour(std::uint32_t rgb, double light) {
  // Flat ground (light sin 45°) keeps the ramp's own colour.
  constexpr double kDark = 0.45;
  // The factor runs from 0.45 at no light through 1 on level ground to about 1.23 at full light,
  // which is why the channels are clamped to 255. A red of 141 in full shadow becomes 63.
  const double f = kDark + light * (1.0 - kDark) * std::numbers::sqrt2;
  auto ch = [&](int shift) {
    const double v = static_cast<double>((rgb >> shift) & 0xFF) * f;
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)) << shift;
  };
  return ch(16) | ch(8) | ch(0);
}

}  // namespace

// Estimates the slope from the eight neighbours and lights it from the north-west, 45 degrees up.
// The divisor 8 is the weight of 4 on each side times the two pixels between the sides. Ground
// that rises 1 m per metre eastward faces west and gets about 0.85, against 0.71 for level ground.
double horn_hillshade(const std::array<double, 9>& z, double dx_m, double dy_m) {
  // a b c / d e f / g h i, north row first.
  const double dzdx = ((z[2] + 2 * z[5] + z[8]) - (z[0] + 2 * z[3] + z[6])) / (8 * dx_m);
  const double dzdy = ((z[6] + 2 * z[7] + z[8]) - (z[0] + 2 * z[1] + z[2])) / (8 * dy_m);
  const double slope = std::atan(std::hypot(dzdx, dzdy));
  const double aspect = std::atan2(dzdy, -dzdx);
  constexpr double kZenith = (90.0 - 45.0) * kRad;
  constexpr double kAzimuth = (360.0 - 315.0 + 90.0) * kRad;  // from north clockwise to math angle
  const double light = std::cos(kZenith) * std::cos(slope) +
                       std::sin(kZenith) * std::sin(slope) * std::cos(kAzimuth - aspect);
  // A steep slope turned away from the light would come out negative.
  return std::max(0.0, light);
}

std::uint32_t elevation_colour(double elevation_m) {
  struct Stop {
    double m;
    std::uint32_t rgb;
  };
  static constexpr std::array<Stop, 7> kRamp = {{{0, 0x8DB07A},
                                                 {300, 0xA9C48A},
                                                 {700, 0xD8D3A0},
                                                 {1200, 0xD2B585},
                                                 {2000, 0xB89A7A},
                                                 {3000, 0xC8C0B8},
                                                 {4500, 0xFFFFFF}}};
  if (elevation_m <= 0) return 0xA9C8DE;  // sea level and below
  if (elevation_m >= kRamp.back().m) return kRamp.back().rgb;
  // Ends inside the table because heights from the last stop upward have returned already.
  std::size_t i = 1;
  while (kRamp[i].m < elevation_m) ++i;
  const Stop& lo = kRamp[i - 1];
  const Stop& hi = kRamp[i];
  // At 500 m, between the stops at 300 and 700, t is 0.5, and red goes from 169 towards 216 to
  // give 193.
  const double t = (elevation_m - lo.m) / (hi.m - lo.m);
  auto ch = [&](int shift) {
    const double a = (lo.rgb >> shift) & 0xFF;
    const double b = (hi.rgb >> shift) & 0xFF;
    return static_cast<std::uint32_t>(std::lround(a + (b - a) * t)) << shift;
  };
  return ch(16) | ch(8) | ch(0);
}

// x may be fractional, which is how render_tile addresses single pixels. At zoom 1, x = 0 is -180
// degrees and x = 1 is 0.
double tile_lon(double x, int z) {
  return x / std::ldexp(1.0, z) * 360.0 - 180.0;
}

// The inverse Web-Mercator projection, with y growing southward: y = 0 gives about 85.05 degrees
// north and the middle of the map gives the equator.
double tile_lat(double y, int z) {
  const double n = std::numbers::pi * (1 - 2 * y / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) / kRad;
}

// The lock is held while the file is read, so two threads never load the same cell twice; other
// callers wait meanwhile.
std::shared_ptr<const TerrainGrid::Cell> TerrainGrid::cell(int lat, int lon) {
  const std::lock_guard lock(mutex_);
  const std::pair key{lat, lon};
  auto it = cells_.find(key);
  // A remembered missing cell is a hit too and returns null, so a file added later is not noticed
  // by this object.
  if (it != cells_.end()) {
    it->second.last_use = ++uses_;
    return it->second.posts;
  }
  std::string path = dir_;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  // The half degree aims at the middle of the cell, away from the edges it shares with its
  // neighbours.
  path += dem::tile_name(lat + 0.5, lon + 0.5);
  std::shared_ptr<const Cell> posts = load_cell(path);
  if (posts) {
    // loaded_ counts the entries that hold posts, and the search below considers just those, so
    // remembered missing cells neither use up the limit nor get evicted.
    if (loaded_ == kMaxTerrainCells) {
      auto oldest = cells_.end();
      for (auto e = cells_.begin(); e != cells_.end(); ++e) {
        if (e->second.posts &&
            (oldest == cells_.end() || e->second.last_use < oldest->second.last_use)) {
          oldest = e;
        }
      }
      cells_.erase(oldest);
      --loaded_;
    }
    ++loaded_;
  }
  // Missing cells are remembered too; there are at most 360 x 180 of them.
  cells_[key] = Entry{posts, ++uses_};
  return posts;
}

std::optional<double> TerrainGrid::elevation(double lat, double lon) {
  const int la = static_cast<int>(std::floor(lat));
  const int lo = static_cast<int>(std::floor(lon));
  return CellWindow(*this, la, la, lo, lo).elevation(lat, lon);
}

// Missing terrain is not an error: those pixels get the background colour. Errors come from tile
// numbers out of range and from cairo.
Result<std::string> render_tile(TerrainGrid& grid, int z, int x, int y) {
  if (z < 0 || z > kMaxTileZoom) {
    return Error(fmt::format("zoom {} is out of range 0..{}", z, kMaxTileZoom));
  }
  const int n = 1 << z;
  if (x < 0 || x >= n || y < 0 || y >= n) {
    return Error(fmt::format("tile {}/{} is outside zoom {} (0..{})", x, y, z, n - 1));
  }
  constexpr int kSide = kTilePixels + 2;  // one pixel of margin on each side
  const double px = 1.0 / kTilePixels;
  // Index 1 is the centre of the tile's first pixel, at x + 0.5 * px; indexes 0 and kSide - 1 are
  // the margin that gives edge pixels their neighbours.
  auto lon_at = [&](int i) { return tile_lon(x + (i - 0.5) * px, z); };
  auto lat_at = [&](int j) { return tile_lat(y + (j - 0.5) * px, z); };

  // Row 0 is the northernmost, so the last row yields the lowest latitude and the first row the
  // highest.
  const int lat0 = static_cast<int>(std::floor(std::max(lat_at(kSide - 1), -89.9)));
  const int lat1 = static_cast<int>(std::floor(std::min(lat_at(0), 89.9)));
  const int lon0 = static_cast<int>(std::floor(lon_at(0)));
  const int lon1 = static_cast<int>(std::floor(lon_at(kSide - 1)));
  std::vector<double> elev;
  std::vector<char> known;
  bool terrain = false;
  // A tile that spans more cells than memory holds stays plain: those are
  // the zoom levels where the whole fleet fits on one screen.
  const auto cell_count = static_cast<std::size_t>(lat1 - lat0 + 1) * (lon1 - lon0 + 1);
  if (cell_count <= kMaxTerrainCells) {
    const CellWindow window(grid, lat0, lat1, lon0, lon1);
    if (window.any()) {
      terrain = true;
      elev.assign(static_cast<std::size_t>(kSide) * kSide, 0.0);
      // Kept apart from the heights because 0.0 is a real elevation and cannot mark a missing one.
      known.assign(elev.size(), 0);
      for (int j = 0; j < kSide; ++j) {
        const double lat = lat_at(j);
        for (int i = 0; i < kSide; ++i) {
          if (auto e = window.elevation(lat, lon_at(i))) {
            elev[j * kSide + i] = *e;
            known[j * kSide + i] = 1;
          }
        }
      }
    }
  }

  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kTilePixels, kTilePixels);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Error("could not allocate a tile image");
  }
  // Cairo requires a flush before its pixels are written directly, and the mark_dirty call after
  // the loops before it uses them again.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // The ground size of a pixel shrinks with the cosine of the latitude, to half the equator's at
  // 60 degrees. One fixed size would make slopes look too gentle away from the equator.
  for (int j = 1; j <= kTilePixels; ++j) {
    // Mercator pixels are square on the ground: the same size both ways.
    const double pixel_m = 2 * std::numbers::pi * kEarthRadiusM * std::cos(lat_at(j) * kRad) /
                           (static_cast<double>(n) * kTilePixels);
    auto* row =
        reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j - 1) * stride);
    for (int i = 1; i <= kTilePixels; ++i) {
      const std::size_t c = static_cast<std::size_t>(j) * kSide + i;
      if (!terrain || !known[c]) {
        row[i - 1] = kBackground;
        continue;
      }
      std::array<double, 9> block{};
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          // A negative offset wraps in the unsigned sum and comes out right. The margin keeps k
          // inside the grid for pixels on the tile's edge.
          const std::size_t k = c + static_cast<std::size_t>(dj * kSide + di);
          // An unknown neighbour takes the centre's height; its stored 0.0 would look like a
          // cliff.
          block[(dj + 1) * 3 + di + 1] = known[k] ? elev[k] : elev[c];
        }
      }
      row[i - 1] = shade_colour(elevation_colour(elev[c]), horn_hillshade(block, pixel_m, pixel_m));
    }
  }
  cairo_surface_mark_dirty(surface);
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return Error("could not encode a tile as PNG");
  return png;
}

Result<std::shared_ptr<const std::string>> TileCache::get(int z, int x, int y) {
  // Packs z from bit 48, x from bit 24 and y below it, so keys are distinct as long as x and y
  // stay under 2^24.
  const Key key = (static_cast<Key>(z) << 48) | (static_cast<Key>(x) << 24) | static_cast<Key>(y);
  {
    const std::lock_guard lock(mutex_);
    if (auto it = tiles_.find(key); it != tiles_.end()) {
      // Moves the entry to the front as most recently used. splice keeps list iterators valid, so
      // the stored pos needs no update.
      order_.splice(order_.begin(), order_, it->second.pos);
      return it->second.png;
    }
  }
  // Rendered without the lock; two requests for one new tile may both draw.
  Result<std::string> png = render_tile(grid_, z, x, y);
  if (!png) return std::move(png).error();
  auto shared = std::make_shared<const std::string>(std::move(*png));
  const std::lock_guard lock(mutex_);
  // Another thread may have stored this tile while we were drawing. Adding it again would count
  // its bytes twice and leave a second key in order_, so this copy just goes to the caller.
  if (tiles_.count(key) == 0) {
    order_.push_front(key);
    tiles_[key] = Entry{shared, order_.begin()};
    bytes_ += shared->size();
    // Drops the least recently used tiles until the total fits, but keeps the one just added even
    // if it exceeds the limit alone. tiles_, order_ and bytes_ must change together under the
    // lock.
    while (bytes_ > kTileCacheBytes && order_.size() > 1) {
      auto victim = tiles_.find(order_.back());
      bytes_ -= victim->second.png->size();
      tiles_.erase(victim);
      order_.pop_back();
    }
  }
  return shared;
}

}  // namespace tervald::track::web
