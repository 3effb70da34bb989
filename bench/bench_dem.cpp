// Terrain lookups: one in a tile already in memory (the cost of every fix
// after the first in a cell) and a first load (one 2.9 MB read and
// conversion, once per cell per run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "dem/dem_store.h"

namespace {

using tervald::dem::DemStore;

// The benchmark program does not link the test support library, so the tile
// is written here: a gentle slope, big-endian.
struct TileDir {
  TileDir() : path(make_dir()) {
    std::vector<unsigned char> bytes;
    bytes.reserve(tervald::dem::TILE_FILE_BYTES);
    for (std::size_t row = 0; row < tervald::dem::kTileSide; ++row) {
      for (std::size_t col = 0; col < tervald::dem::kTileSide; ++col) {
        const auto v = static_cast<std::uint16_t>(400 + (row + col) % 600);
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
      }
    }
    const std::string file = path + "/N47E008.hgt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    ::close(fd);
  }
  ~TileDir() {
    ::unlink((path + "/N47E008.hgt").c_str());
    ::rmdir(path.c_str());
  }
  static std::string make_dir() {
    std::string pattern = "/tmp/tervald-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }
  std::string path;
};

TileDir& tile_dir() {
  static TileDir dir;
  return dir;
}

void BM_LookupInLoadedTile(benchmark::State& state) {
  DemStore store(tile_dir().path);
  benchmark::DoNotOptimize(store.height_above_ground(47.5, 8.5, 1500.0));
  // A short track across the cell, so neither the name nor the sample is the
  // same from one lookup to the next.
  std::vector<std::pair<double, double>> track;
  for (int i = 0; i < 64; ++i) track.emplace_back(47.01 + i * 0.0151, 8.02 + i * 0.0149);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [lat, lon] = track[i++ & 63];
    benchmark::DoNotOptimize(store.height_above_ground(lat, lon, 1500.0));
  }
}
BENCHMARK(BM_LookupInLoadedTile);

void BM_FirstLoad(benchmark::State& state) {
  const std::string dir = tile_dir().path;
  for (auto _ : state) {
    DemStore store(dir);
    benchmark::DoNotOptimize(store.height_above_ground(47.5, 8.5, 1500.0));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(tervald::dem::TILE_FILE_BYTES));
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
