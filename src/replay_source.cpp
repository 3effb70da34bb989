/*
 * Loads a recording into memory in one go, then hands it out in steps whose size is fixed at load
 * time from the line speed and the step length. A read position is the only state that changes
 * between steps. Nothing here waits, so the pacing is up to the caller.
 */
#include "replay_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/unique_fd.h"

namespace tervald {

std::uint64_t replay_chunk_size(std::uint32_t baud, std::uint64_t simdelay_ms) {
  const std::uint64_t bytes_per_s = baud / 10;
  // Dividing the limit tests for overflow without causing it, and the zero check keeps a baud
  // below 10 from dividing by zero.
  if (bytes_per_s != 0 && simdelay_ms > std::numeric_limits<std::uint64_t>::max() / bytes_per_s) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  // At 9600 baud and 200 ms this is 960 * 200 / 1000 = 192 bytes.
  return std::max<std::uint64_t>(1, bytes_per_s * simdelay_ms / 1000);
}

Result<ReplaySource> ReplaySource::load(const std::string& path, std::uint32_t baud,
                                        std::uint64_t simdelay_ms) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);

  std::vector<std::uint8_t> data;
  // The size is a hint only: files in /proc say 0, and a file may still grow.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t block[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);  // EISDIR for a directory
    }
    if (n == 0) break;
    data.insert(data.end(), block, block + n);
  }
  return ReplaySource(std::move(data), replay_chunk_size(baud, simdelay_ms));
}

std::size_t ReplaySource::next_chunk(std::span<std::uint8_t> buffer) {
  const std::uint64_t remaining = data_.size() - std::min<std::uint64_t>(position_, data_.size());
  // With a chunk size of 192, a 500-byte file comes out as 192, 192, 116 and then 0.
  const std::size_t n = static_cast<std::size_t>(std::min(
      {chunk_size_, remaining, std::uint64_t{kReplayMaxChunk}, std::uint64_t{buffer.size()}}));
  if (n > 0) std::memcpy(buffer.data(), data_.data() + position_, n);
  position_ += n;
  return n;
}

}  // namespace tervald
