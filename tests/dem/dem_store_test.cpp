#include "dem/dem_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dem/allocation_count.h"
#include "support/log_capture.h"
#include "support/srtm_tile.h"
#include "support/temp_dir.h"

namespace tervald::dem {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using Level = log::Level;

// A sample that tells its row and column apart from their neighbours':
// base + (row mod 100) * 100 + (col mod 100).
test::SrtmSampleFn pattern(int base) {
  return [base](int row, int col) {
    return static_cast<std::int16_t>(base + (row % 100) * 100 + col % 100);
  };
}
double pattern_at(int base, int row, int col) { return base + (row % 100) * 100 + col % 100; }

struct Event {
  Level level;
  std::string message;
  bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* os) {
  *os << static_cast<int>(e.level) << " \"" << e.message << "\"";
}

std::vector<Event> dem_events(const LogCapture& cap) {
  std::vector<Event> out;
  for (const auto& e : cap.events()) {
    if (e.target == log::Target::Dem) out.push_back({e.level, e.message});
  }
  return out;
}

class DemStoreTest : public ::testing::Test {
 protected:
  std::string write_tile(const std::string& name, const test::SrtmSampleFn& fn) {
    const std::string path = dir_.file(name);
    const auto written = test::write_srtm3_tile(path, fn);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    return path;
  }
  test::TempDir dir_;
};

TEST(DemTileName, NamesTheCellBySouthWestCornerInEveryHemisphere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double lat, lon;
    const char* expected;
  };
  const Case cases[] = {
      {"north east", 47.3769, 8.5417, "N47E008.hgt"},
      {"south east", -33.25, 151.2, "S34E151.hgt"},
      {"north west", 40.5, -73.9, "N40W074.hgt"},
      {"south west near zero", -0.5, -0.5, "S01W001.hgt"},
      {"origin", 0.0, 0.0, "N00E000.hgt"},
      {"negative zero is north and east", -0.0, -0.0, "N00E000.hgt"},
      {"whole negative degree", -34.0, -71.0, "S34W071.hgt"},
      {"antimeridian", 89.9999, -180.0, "N89W180.hgt"},
      {"NaN", nan, nan, "S00W000.hgt"},
      {"beyond 32 bits saturates", -1e12, inf, "S2147483647E2147483647.hgt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tile_name(c.lat, c.lon), c.expected);
  }
}

// The post read is the one at the south-west corner of the 3-arc-second grid
// cell holding the position, in every hemisphere and up to the borders.
TEST_F(DemStoreTest, ReadsThePostAtTheSouthWestCornerOfTheGridCell) {
  write_tile("N47E008.hgt", pattern(0));
  write_tile("S34W071.hgt", pattern(10000));
  write_tile("N40W074.hgt", pattern(20000));
  write_tile("S34E151.hgt", pattern(-20000));
  const double post = 1.0 / 1200.0;
  struct Case {
    const char* name;
    double lat, lon;
    int base, row, col;
  };
  const Case cases[] = {
      {"N47E008 element 1081200", 47.25, 8.25, 0, 900, 300},
      {"S34W071 row 300 col 300", -33.25, -70.75, 10000, 300, 300},
      {"N40W074", 40.5, -73.875, 20000, 600, 150},
      {"S34E151", -33.25, 151.125, -20000, 300, 150},
      {"just inside the southern border", 47.0004, 8.5, 0, 1200, 600},
      {"just inside the western border", 47.5, 8.0004, 0, 600, 0},
      {"on the south-west corner", 47.0, 8.0, 0, 1200, 0},
      {"just short of the north-east corner", 47.9999, 8.9999, 0, 1, 1199},
      {"almost a post north-east of one", 47.25 + 0.9 * post, 8.25 + 0.9 * post, 0, 900, 300},
      {"just south-west of a post", 47.25 - 0.1 * post, 8.25 - 0.1 * post, 0, 901, 299},
      {"southern hemisphere near the border", -33.9996, -70.9996, 10000, 1200, 0},
  };
  DemStore store(dir_.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.height_above_ground(c.lat, c.lon, 10000.0),
              10000.0 - pattern_at(c.base, c.row, c.col));
  }
}

TEST_F(DemStoreTest, ReturnsAltitudeMinusGroundAndZeroOverAVoid) {
  write_tile("N47E008.hgt", [](int row, int col) -> std::int16_t {
    if (row == 900 && col == 300) return test::kSrtmVoid;
    if (row == 900 && col == 301) return 1600;
    return 420;
  });
  const double post = 1.0 / 1200.0;
  struct Case {
    const char* name;
    double lat, lon, alt, expected;
  };
  const Case cases[] = {
      {"above the ground", 47.5, 8.5, 1500.0, 1080.0},
      {"below a higher post", 47.25, 8.25 + 1.5 * post, 1500.0, -100.0},
      {"void", 47.25, 8.25, 1500.0, 0.0},
      {"beside the void", 47.25 - 0.5 * post, 8.25, 1500.0, 1080.0},
      {"fractional altitude", 47.5, 8.5, 420.25, 0.25},
  };
  DemStore store(dir_.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.height_above_ground(c.lat, c.lon, c.alt), c.expected);
  }
}

// A test clock: the store's retries follow it, not the wall.
struct FakeClock {
  DemStore::Clock::time_point now = DemStore::Clock::time_point{} + std::chrono::hours(1);
  DemStore::ClockFn fn() {
    return [this] { return now; };
  }
};

// One open attempt and one pair of lines per cell, however many fixes fall in
// it; the tile is looked for again ten minutes on, without a new WARN while it
// stays missing, and used once it has appeared.
TEST_F(DemStoreTest, MissingTileIsRetriedEveryTenMinutesAndUsedOnceItAppears) {
  const fs::path missing = dir_.path() / "srtm3";
  LogCapture cap("trace");
  FakeClock clock;
  DemStore store(missing.string(), clock.fn());
  EXPECT_TRUE(cap.events().empty());

  for (const double lat : {47.1, 47.2, 47.3}) EXPECT_EQ(store.height_above_ground(lat, 8.5, 900.0), 0.0);
  for (const double lat : {48.1, 48.2}) EXPECT_EQ(store.height_above_ground(lat, 8.5, 900.0), 0.0);
  const std::string path = (missing / "N47E008.hgt").string();
  std::vector<Event> expected = {
      {Level::Debug, "loading DEM tile: " + path},
      {Level::Warn, "DEM tile not available: N47E008.hgt"},
      {Level::Debug, "loading DEM tile: " + (missing / "N48E008.hgt").string()},
      {Level::Warn, "DEM tile not available: N48E008.hgt"},
  };
  EXPECT_EQ(dem_events(cap), expected);
  EXPECT_EQ(store.missing_tiles(), 2u);  // each once, however often looked up

  // Still missing ten minutes on: one quiet attempt, then ten more minutes.
  clock.now += std::chrono::minutes(10);
  EXPECT_EQ(store.height_above_ground(47.4, 8.5, 900.0), 0.0);
  expected.push_back({Level::Debug, "loading DEM tile: " + path});
  EXPECT_EQ(dem_events(cap), expected);

  // Installed now, but not looked for before its time comes.
  fs::create_directory(missing);
  ASSERT_TRUE(test::write_srtm3_tile(path, pattern(0)).has_value());
  clock.now += std::chrono::minutes(9);
  EXPECT_EQ(store.height_above_ground(47.4, 8.5, 900.0), 0.0);
  EXPECT_EQ(dem_events(cap), expected);
  clock.now += std::chrono::minutes(1);
  EXPECT_EQ(store.height_above_ground(47.25, 8.25, 900.0), 900.0 - pattern_at(0, 900, 300));
  expected.push_back({Level::Debug, "loading DEM tile: " + path});
  expected.push_back({Level::Info, "DEM tile now available: N47E008.hgt"});
  EXPECT_EQ(dem_events(cap), expected);
  EXPECT_EQ(store.loaded_tiles(), 1u);
  EXPECT_EQ(store.missing_tiles(), 1u);

  // A wrong size found on a retry is not reported again either.
  ASSERT_TRUE(test::write_srtm3_tile(missing / "N48E008.hgt", pattern(0)).has_value());
  fs::resize_file(missing / "N48E008.hgt", 1000);
  EXPECT_EQ(store.height_above_ground(48.3, 8.5, 900.0), 0.0);
  EXPECT_EQ(dem_events(cap).back().level, Level::Debug);
}

// Sixteen tiles at most; the one used longest ago goes first, and comes back
// as on first use when it is needed again.
TEST_F(DemStoreTest, HoldsSixteenTilesAndReleasesTheLeastRecentlyUsed) {
  const std::string source = write_tile("source.hgt", pattern(0));
  for (int lon = 0; lon < 20; ++lon) {
    fs::create_symlink(source, dir_.path() / fmt::format("N47E{:03}.hgt", lon));
  }
  LogCapture cap("debug");
  DemStore store(dir_.path().string());
  const double expected = 10000.0 - pattern_at(0, 600, 600);
  for (int lon = 0; lon < 16; ++lon) EXPECT_EQ(store.height_above_ground(47.5, lon + 0.5, 10000.0), expected);
  EXPECT_EQ(store.loaded_tiles(), 16u);
  EXPECT_EQ(store.height_above_ground(47.5, 0.5, 10000.0), expected);  // E000 is fresh again
  cap.clear();

  EXPECT_EQ(store.height_above_ground(47.5, 16.5, 10000.0), expected);
  EXPECT_EQ(store.loaded_tiles(), 16u);
  EXPECT_EQ(store.height_above_ground(47.5, 0.5, 10000.0), expected);
  EXPECT_EQ(store.height_above_ground(47.5, 1.5, 10000.0), expected);
  const std::string dir = dir_.path().string() + "/";
  EXPECT_EQ(dem_events(cap),
            (std::vector<Event>{{Level::Debug, "loading DEM tile: " + dir + "N47E016.hgt"},
                                {Level::Debug, "releasing DEM tile: N47E001.hgt"},
                                {Level::Debug, "loading DEM tile: " + dir + "N47E001.hgt"},
                                {Level::Debug, "releasing DEM tile: N47E002.hgt"}}));
  // Room is made before a tile is read, so no seventeenth is ever resident,
  // even for a moment; a file that is not there releases nothing, one that
  // opens but is not a tile leaves fifteen.
  EXPECT_EQ(store.height_above_ground(47.5, 25.5, 10000.0), 0.0);  // no such file
  EXPECT_EQ(store.loaded_tiles(), 16u);
  fs::resize_file(write_tile("N47E026.hgt", pattern(0)), 100);
  EXPECT_EQ(store.height_above_ground(47.5, 26.5, 10000.0), 0.0);
  EXPECT_EQ(store.loaded_tiles(), 15u);
  // Released tiles are not missing; the absent file and the short one are.
  EXPECT_EQ(store.missing_tiles(), 2u);
}

// Resident memory of this process in bytes.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A route over 40 cells: the resident set grows by at most sixteen tiles over
// what it was with none loaded, and falls back when the store ends.
TEST_F(DemStoreTest, ResidentMemoryStaysWithinSixteenTilesOnALongRoute) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's shadow memory and quarantine move the resident set by
  // megabytes; the daemon's own memory test covers this build.
  GTEST_SKIP() << "resident memory is not the program's own under AddressSanitizer";
#endif
  const std::string source = write_tile("source.hgt", pattern(0));
  for (int i = 0; i < 40; ++i) {
    fs::create_symlink(source, dir_.path() / fmt::format("N{:02}E{:03}.hgt", 40 + i / 8, i));
  }
  constexpr long kTile = static_cast<long>(TILE_FILE_BYTES);
  // Room for the map entries, the log and the allocator, far below one tile.
  constexpr long kSlack = 1 << 20;
  long peak = 0;
  const long before = resident_bytes();
  {
    DemStore store(dir_.path().string());
    for (int i = 0; i < 40; ++i) {
      // Two passes over each cell, as an aircraft crossing it would.
      for (const double f : {0.25, 0.75}) {
        EXPECT_NE(store.height_above_ground(40 + i / 8 + f, i + f, 10000.0), 0.0);
      }
      peak = std::max(peak, resident_bytes() - before);
    }
    EXPECT_EQ(store.loaded_tiles(), 16u);
  }
  const long after = resident_bytes() - before;
  EXPECT_LE(peak, 16 * kTile + kSlack);
  // The measurement sees the tiles: sixteen of them are resident at the peak.
  EXPECT_GE(peak, 16 * kTile - kSlack);
  EXPECT_LE(after, kSlack);
}

TEST_F(DemStoreTest, RefusesAFileOfAnyOtherSize) {
  const std::size_t sizes[] = {0, TILE_FILE_BYTES - 1, TILE_FILE_BYTES + 1,
                               25934402 /* an SRTM1 tile */};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = dir_.file("N47E008.hgt");
    fs::remove(path);
    { std::ofstream create(path); }
    fs::resize_file(path, size);

    LogCapture cap("trace");
    DemStore store(dir_.path().string());
    // A zero-filled tile would give 100.0 here.
    EXPECT_EQ(store.height_above_ground(47.5, 8.5, 100.0), 0.0);
    const std::vector<Event> expected = {
        {Level::Debug, "loading DEM tile: " + path},
        {Level::Warn, fmt::format("DEM tile {} has unexpected size: {} bytes", path, size)},
        {Level::Warn, "DEM tile not available: N47E008.hgt"},
    };
    EXPECT_EQ(dem_events(cap), expected);
  }
}

TEST_F(DemStoreTest, ReadErrorAfterOpeningMakesTheTileUnavailable) {
  // A directory opens read-only but cannot be read.
  fs::create_directory(dir_.path() / "N47E008.hgt");
  LogCapture cap("trace");
  DemStore store(dir_.path().string());
  EXPECT_EQ(store.height_above_ground(47.5, 8.5, 100.0), 0.0);
  EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{"DEM tile not available: N47E008.hgt"});
}

// Restores the working directory when the test ends.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(DemStoreTest, JoinsTheDirectoryWithOneSeparator) {
  write_tile("N47E008.hgt", pattern(0));
  const std::string dir = dir_.path().string();
  const WorkingDirectory cwd(dir_.path());
  struct Case {
    const char* name;
    std::string tile_dir, expected_path;
  };
  const Case cases[] = {
      {"no trailing slash", dir, dir + "/N47E008.hgt"},
      {"trailing slash", dir + "/", dir + "/N47E008.hgt"},
      {"empty: the working directory", "", "N47E008.hgt"},
      {"relative", ".", "./N47E008.hgt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap("debug");
    DemStore store(c.tile_dir);
    EXPECT_EQ(store.height_above_ground(47.25, 8.25, 10000.0), 10000.0 - pattern_at(0, 900, 300));
    EXPECT_EQ(dem_events(cap), (std::vector<Event>{{Level::Debug, "loading DEM tile: " + c.expected_path}}));
  }
}

TEST_F(DemStoreTest, LookupsAfterTheFirstTouchNoFileAndAllocateNothing) {
  const std::string path = write_tile("N47E008.hgt", pattern(0));
  LogCapture cap("trace");
  DemStore store(dir_.path().string());
  ASSERT_EQ(store.height_above_ground(47.5, 8.5, 10000.0), 10000.0 - pattern_at(0, 600, 600));
  ASSERT_EQ(store.height_above_ground(12.5, 8.5, 10000.0), 0.0);  // a remembered failure
  cap.clear();
  fs::remove(path);

  std::array<double, 4> got{};
  const long before = test::allocation_count();
  got[0] = store.height_above_ground(47.25, 8.25, 10000.0);
  got[1] = store.height_above_ground(47.0004, 8.9999, 10000.0);
  got[2] = store.height_above_ground(47.5, 8.5, 10000.0);
  got[3] = store.height_above_ground(12.5, 8.5, 10000.0);
  const long allocations = test::allocation_count() - before;

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(got[0], 10000.0 - pattern_at(0, 900, 300));
  EXPECT_EQ(got[1], 10000.0 - pattern_at(0, 1200, 1199));
  EXPECT_EQ(got[2], 10000.0 - pattern_at(0, 600, 600));
  EXPECT_EQ(got[3], 0.0);
  EXPECT_TRUE(cap.events().empty());
}

}  // namespace
}  // namespace tervald::dem
