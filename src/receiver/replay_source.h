// A recorded raw byte stream handed out in chunks paced like a serial line,
// for simulation runs. The file is read as it is replayed, so any size works,
// and so do character devices and FIFOs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tervald {

// Largest chunk one step hands out: the capture loop's read buffer.
inline constexpr std::size_t kReplayMaxChunk = 1024;

// Bytes a line at `baud` carries in `simdelay_ms` (ten bit times per byte),
// max(1, ((baud / 10) * simdelay_ms) / 1000) in integer steps; saturates
// instead of overflowing.
std::uint64_t replay_chunk_size(std::uint32_t baud, std::uint64_t simdelay_ms);

// One step of a replay: `bytes` handed out, or none yet (a FIFO without data,
// after a wait of at most 100 ms), or the end of the log.
struct ReplayStep {
  std::size_t bytes = 0;
  bool ended = false;
};

class ReplaySource {
 public:
  // Opens `path` without waiting (a FIFO's writer is waited for in
  // next_chunk). Fails with the system's error: missing, unreadable, a
  // directory ("Is a directory").
  static Result<ReplaySource> load(const std::string& path, std::uint32_t baud,
                                   std::uint64_t simdelay_ms);

  // The file's length in bytes when it is a regular file; nothing for a
  // device or FIFO.
  std::optional<std::uint64_t> len() const { return len_; }
  // Bytes per step before the 1024-byte cap: replay_chunk_size, except that
  // a replay without a pause takes whole buffers (there is no line rate to
  // follow, and a step per byte cost more than decoding the byte).
  std::uint64_t chunk_size() const { return chunk_size_; }

  // Copies the next min(chunk_size, 1024, buffer size) bytes, or fewer where
  // the file has fewer ready, to the start of `buffer`. Waits at most 100 ms
  // for data. A read error ends the log like its end does, with the error.
  Result<ReplayStep> next_chunk(std::span<std::uint8_t> buffer);

  // The bytes read from the file but not yet handed out; next_chunk no
  // longer hands them out afterwards. For a replay cut short.
  std::span<const std::uint8_t> take_unread();

  // Whether `path` names the file being replayed (a link to it included).
  // False when `path` does not exist.
  bool reads(const std::string& path) const;

 private:
  ReplaySource(UniqueFd fd, std::optional<std::uint64_t> len, std::uint64_t chunk_size)
      : fd_(std::move(fd)), len_(len), chunk_size_(chunk_size), block_(kBlockBytes) {}
  // Reads more of the file into block_ behind what is left; false when
  // nothing came within `wait_ms`.
  Result<bool> refill(int wait_ms);

  static constexpr std::size_t kBlockBytes = 65536;
  UniqueFd fd_;
  std::optional<std::uint64_t> len_;
  std::uint64_t chunk_size_ = 1;
  std::vector<std::uint8_t> block_;  // read ahead, handed out from pos_ to end_
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace tervald
