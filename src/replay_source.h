// A recorded raw byte stream handed out in chunks paced like a serial line,
// for simulation runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tervald {

// Largest chunk one step hands out: the capture loop's read buffer.
inline constexpr std::size_t kReplayMaxChunk = 1024;

// Bytes a line at `baud` carries in `simdelay_ms` (ten bit times per byte),
// max(1, ((baud / 10) * simdelay_ms) / 1000) in integer steps; saturates
// instead of overflowing.
std::uint64_t replay_chunk_size(std::uint32_t baud, std::uint64_t simdelay_ms);

class ReplaySource {
 public:
  // Reads the whole file at `path`; fails with the system's error (missing,
  // unreadable, a directory).
  static Result<ReplaySource> load(const std::string& path, std::uint32_t baud,
                                   std::uint64_t simdelay_ms);

  // File length in bytes.
  std::uint64_t len() const { return data_.size(); }
  // Bytes per step before the 1024-byte cap; at least 1.
  std::uint64_t chunk_size() const { return chunk_size_; }

  // Copies the next min(chunk_size, remaining, 1024, buffer size) bytes to
  // the start of `buffer` and returns their count; 0 once the file is spent.
  std::size_t next_chunk(std::span<std::uint8_t> buffer);

 private:
  ReplaySource(std::vector<std::uint8_t> data, std::uint64_t chunk_size)
      : data_(std::move(data)), chunk_size_(chunk_size) {}

  std::vector<std::uint8_t> data_;
  std::uint64_t position_ = 0;
  std::uint64_t chunk_size_ = 1;
};

}  // namespace tervald
