// Where the capture's bytes come from: the receiver on its port, or a
// recorded stream replayed. The capture loop reads chunks and tells the
// source what decoded from them; a live source watches the receiver's health
// with that, a replay has nothing to watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "gps/nav_pvt.h"

namespace tervald {

class ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  struct Chunk {
    std::size_t bytes = 0;
    // No byte will come any more: the loop ends.
    bool ended = false;
    // What the decoders hold belongs to a stream that is gone.
    bool new_stream = false;
    // When the bytes were read, where the source read the clock; the loop
    // reads it itself, only when a chunk completes something, otherwise.
    std::optional<Clock::time_point> read_at;
    // Bytes the receiver sent while it was being set up again, read earlier:
    // `held_realtime_us` is the system clock then.
    bool held = false;
    std::int64_t held_realtime_us = 0;
  };

  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // The loop starts now.
  virtual void begin() {}
  // The next chunk into the start of `buf`; 0 bytes when none came in time.
  virtual Chunk read(std::span<std::uint8_t> buf) = 0;

  // What decoded from the last chunk: a frame or sentence with a good
  // checksum, a NAV-PVT solution this daemon can read.
  virtual void valid_data() {}
  virtual void nav_pvt(const gps::NavPvt& /*pvt*/) {}
  // The last chunk's bytes are handled.
  virtual void chunk_done() {}

  // The loop has stopped; reads go on while this holds, for bytes the
  // source still owes.
  virtual bool owes_chunks() const { return false; }
  // After the last read.
  virtual void end() {}
};

}  // namespace tervald
