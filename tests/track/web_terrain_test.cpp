// The terrain basemap: Horn's hillshade on known slopes, the seam between
// two SRTM tiles, and the plain background where no tile exists.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/srtm_tile.h"
#include "support/temp_dir.h"
#include "track/web/terrain.h"

namespace tervald::test {
namespace {

using track::web::horn_hillshade;
using track::web::render_tile;
using track::web::TerrainGrid;

TEST(Hillshade, LightFromTheNorthWestAtFortyFiveDegrees) {
  // Posts 90 m apart; a rise of 90 m per post is a 45 degree slope.
  struct Case {
    const char* name;
    std::array<double, 9> z;  // north row first
    double expected;
  };
  const Case cases[] = {
      {"flat", {100, 100, 100, 100, 100, 100, 100, 100, 100}, std::sin(M_PI / 4)},
      // Falling to the north-west at 45 degrees: facing the light head on.
      {"facing the light", {0, 63.64, 127.28, 63.64, 127.28, 190.92, 127.28, 190.92, 254.56}, 1.0},
      // Falling to the south-east at 45 degrees: the light grazes it at 0.
      {"facing away", {254.56, 190.92, 127.28, 190.92, 127.28, 63.64, 127.28, 63.64, 0}, 0.0},
      // Falling to the south-west at 45 degrees: lit from the side.
      {"side on", {127.28, 190.92, 254.56, 63.64, 127.28, 190.92, 0, 63.64, 127.28}, 0.5},
      // Falling to the east at 45 degrees.
      {"facing east", {90, 0, -90, 90, 0, -90, 90, 0, -90}, 0.5 * (1 - std::sqrt(0.5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(horn_hillshade(c.z, 90.0, 90.0), c.expected, 1e-3);
  }
  // Distances are metres: the same rise over ten times the distance is
  // nearly flat.
  EXPECT_NEAR(horn_hillshade(cases[1].z, 900.0, 900.0), std::sin(M_PI / 4), 0.07);
}

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const {
    return rgb[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF;
  }
};

Pixels decode(const std::string& png) {
  struct Reader {
    const std::string* data;
    std::size_t pos = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* cls, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(cls);
        if (r->pos + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->pos, length);
        r->pos += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Pixels p;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < p.height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      p.rgb.insert(p.rgb.end(), row, row + p.width);
    }
  }
  cairo_surface_destroy(s);
  return p;
}

int channel_step(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {0, 8, 16}) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                     static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

// The tile column and row of (lat, lon) at zoom z.
std::pair<int, int> tile_of(double lat, double lon, int z) {
  const double n = std::ldexp(1.0, z);
  const double r = lat * M_PI / 180;
  return {static_cast<int>((lon + 180) / 360 * n),
          static_cast<int>((1 - std::log(std::tan(r) + 1 / std::cos(r)) / M_PI) / 2 * n)};
}

// A slope falling evenly to the east (12 m a post, 7.6 degrees) across
// N47E008 and N47E009, high enough to be white on the ramp: its shade is the
// same on both sides of the border at 9°E and of every tile edge.
TEST(TerrainTiles, NoSeamAtTheBorderOfTwoSrtmTilesNorAtTileEdges) {
  TempDir dir;
  for (int lon : {8, 9}) {
    auto written = write_srtm3_tile(dir.path() / srtm3_tile_name(47, lon), [lon](int, int col) {
      return static_cast<std::int16_t>(29000 - 12 * ((lon - 8) * 1200 + col));
    });
    ASSERT_TRUE(written) << written.error().report();
  }
  TerrainGrid grid(dir.path().string());
  EXPECT_NEAR(*grid.elevation(47.5, 8.999), 29000 - 12 * 1198.8, 0.5);
  EXPECT_NEAR(*grid.elevation(47.5, 9.001), 29000 - 12 * 1201.2, 0.5);

  const int z = 12;
  const auto [x, y] = tile_of(47.5, 9.0, z);
  // x holds 9°E; x - 1 and x + 1 meet it at tile edges.
  std::vector<Pixels> strip;
  for (int dx = -1; dx <= 1; ++dx) {
    Result<std::string> png = render_tile(grid, z, x + dx, y);
    ASSERT_TRUE(png) << png.error().report();
    strip.push_back(decode(*png));
    ASSERT_EQ(strip.back().width, 256);
  }
  int worst = 0;
  int worst_at = -1;
  for (int row : {0, 128, 255}) {
    for (int col = 1; col < 3 * 256; ++col) {
      const auto& a = strip[(col - 1) / 256];
      const auto& b = strip[col / 256];
      const int step = channel_step(a.at((col - 1) % 256, row), b.at(col % 256, row));
      if (step > worst) {
        worst = step;
        worst_at = col;
      }
    }
  }
  // A seam shows as a jump of several levels.
  EXPECT_LE(worst, 1) << "at strip column " << worst_at;
}

TEST(TerrainTiles, PlainBackgroundWithoutTerrainAndOnlyValidTiles) {
  TempDir dir;
  // An SRTM1-sized file is not an SRTM3 tile.
  {
    std::FILE* f = std::fopen((dir.path() / "N47E008.hgt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> zeros(3601 * 3601 * 2);
    std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fclose(f);
  }
  TerrainGrid grid(dir.path().string());
  EXPECT_FALSE(grid.elevation(47.5, 8.5));
  const auto [x, y] = tile_of(47.5, 8.5, 10);
  Result<std::string> png = render_tile(grid, 10, x, y);
  ASSERT_TRUE(png);
  const Pixels p = decode(*png);
  ASSERT_EQ(p.width, 256);
  for (std::uint32_t v : p.rgb) ASSERT_EQ(v & 0xFFFFFF, p.at(0, 0));
}

}  // namespace
}  // namespace tervald::test
