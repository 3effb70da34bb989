/*
 * Encodes a caller's elevation function as a tile in memory, then writes the buffer to disk, so
 * the file is not opened or truncated before every post has its sample.
 */
#include "support/srtm_tile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace tervald::test {

std::string srtm3_tile_name(int lat_deg, int lon_deg) {
  return fmt::format("{}{:02}{}{:03}.hgt", lat_deg >= 0 ? 'N' : 'S', std::abs(lat_deg),
                     lon_deg >= 0 ? 'E' : 'W', std::abs(lon_deg));
}

Result<void> write_srtm3_tile(const std::filesystem::path& path, const SrtmSampleFn& sample) {
  std::vector<unsigned char> bytes;
  bytes.reserve(static_cast<std::size_t>(kSrtm3Side) * kSrtm3Side * 2);
  for (int row = 0; row < kSrtm3Side; ++row) {
    for (int col = 0; col < kSrtm3Side; ++col) {
      // The unsigned type keeps the two's complement bits for the split into bytes: -32768 becomes
      // 0x8000 and is stored as 80 00.
      const auto v = static_cast<std::uint16_t>(sample(row, col));
      bytes.push_back(static_cast<unsigned char>(v >> 8));
      bytes.push_back(static_cast<unsigned char>(v & 0xFF));
    }
  }

  const auto context = [&](Error e) {
    return std::move(e).context(fmt::format("could not write tile {}", path.string()));
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return context(Error::os(errno));
  std::size_t done = 0;
  // write may take only part of the buffer, so each round goes on from done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return context(Error::os(errno));
    done += static_cast<std::size_t>(n);
  }
  // release() gives up ownership first, so the destructor does not close the descriptor again, and
  // an error reported by close still reaches the caller.
  if (::close(fd.release()) != 0) return context(Error::os(errno));
  return ok();
}

}  // namespace tervald::test
