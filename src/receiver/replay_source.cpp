#include "receiver/replay_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tervald {
namespace {

// How long one step waits for a FIFO's writer or data, so that the capture
// loop sees Ctrl-C in time.
constexpr int kWaitMs = 100;

}  // namespace

std::uint64_t replay_chunk_size(std::uint32_t baud, std::uint64_t simdelay_ms) {
  const std::uint64_t bytes_per_s = baud / 10;
  if (bytes_per_s != 0 && simdelay_ms > std::numeric_limits<std::uint64_t>::max() / bytes_per_s) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max<std::uint64_t>(1, bytes_per_s * simdelay_ms / 1000);
}

Result<ReplaySource> ReplaySource::load(const std::string& path, std::uint32_t baud,
                                        std::uint64_t simdelay_ms) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for its writer;
  // next_chunk polls instead, where Ctrl-C can be seen.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
  std::optional<std::uint64_t> len;
  if (S_ISREG(st.st_mode)) len = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t chunk = simdelay_ms == 0 ? kReplayMaxChunk : replay_chunk_size(baud, simdelay_ms);
  return ReplaySource(std::move(fd), len, chunk);
}

Result<bool> ReplaySource::refill(int wait_ms) {
  // Keep what is left in front, then read behind it.
  if (pos_ > 0) {
    std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  pollfd pfd{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&pfd, 1, wait_ms);
  if (ready < 0) {
    if (errno == EINTR) return false;
    return Error::os(errno);
  }
  // A FIFO whose writer has not come yet reports nothing; one whose writer
  // has gone reports a hang-up, and the read below sees the end.
  if (ready == 0) return false;
  const ssize_t n = ::read(fd_.get(), block_.data() + end_, block_.size() - end_);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return false;
    return Error::os(errno);
  }
  if (n == 0) eof_ = true;
  end_ += static_cast<std::size_t>(n);
  return n > 0;
}

Result<ReplayStep> ReplaySource::next_chunk(std::span<std::uint8_t> buffer) {
  const std::size_t want = static_cast<std::size_t>(
      std::min({chunk_size_, std::uint64_t{kReplayMaxChunk}, std::uint64_t{buffer.size()}}));
  // Top the block up when it holds less than a step: a step is cut short
  // only by the end of the log or by a FIFO that has no more yet.
  while (!eof_ && end_ - pos_ < want) {
    auto filled = refill(end_ > pos_ ? 0 : kWaitMs);
    if (!filled) {
      eof_ = true;
      pos_ = end_;
      return std::move(filled).error();
    }
    if (!*filled) break;
  }
  if (pos_ == end_) return ReplayStep{0, eof_};
  const std::size_t n = std::min(want, end_ - pos_);
  std::memcpy(buffer.data(), block_.data() + pos_, n);
  pos_ += n;
  return ReplayStep{n, false};
}

std::span<const std::uint8_t> ReplaySource::take_unread() {
  const std::span<const std::uint8_t> unread(block_.data() + pos_, end_ - pos_);
  pos_ = end_;
  return unread;
}

bool ReplaySource::reads(const std::string& path) const {
  struct stat named {};
  struct stat replayed {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd_.get(), &replayed) == 0 &&
         named.st_dev == replayed.st_dev && named.st_ino == replayed.st_ino;
}

}  // namespace tervald
