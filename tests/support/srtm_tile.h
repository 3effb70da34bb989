// Writes SRTM3 terrain tiles for tests, benchmarks and demonstrations: real
// 2,884,802-byte ".hgt" files with samples chosen by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace tervald::test {

// Posts per row and rows per SRTM3 file; row 0 is the northern edge, column 0
// the western edge.
inline constexpr int kSrtm3Side = 1201;
// The sample value that marks a void.
inline constexpr std::int16_t kSrtmVoid = -32768;

// Elevation in metres of the post at (row, col), both 0 ... 1200.
using SrtmSampleFn = std::function<std::int16_t(int row, int col)>;

// "N47E008.hgt" for the cell whose south-west corner is (lat_deg, lon_deg).
std::string srtm3_tile_name(int lat_deg, int lon_deg);

// Writes (or replaces) the file at `path` with the 1201 x 1201 samples of
// `sample`, big-endian, row by row from the north. Fails with the system's
// error text when the file cannot be written.
Result<void> write_srtm3_tile(const std::filesystem::path& path, const SrtmSampleFn& sample);

}  // namespace tervald::test
