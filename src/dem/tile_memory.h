// The samples of one loaded terrain tile, in memory of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tervald::dem {

// One anonymous private mapping of `count` 16-bit samples. Move-only; the
// mapping goes back to the system when the owner ends, so a released tile
// lowers the resident set at once rather than staying in the heap.
class TileMemory {
 public:
  TileMemory() = default;
  // Maps zero-filled memory for `count` samples; empty when the system
  // refuses.
  static TileMemory allocate(std::size_t count);

  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;
  ~TileMemory();

  explicit operator bool() const { return data_ != nullptr; }
  std::int16_t* data() const { return data_; }

 private:
  TileMemory(std::int16_t* data, std::size_t bytes) : data_(data), bytes_(bytes) {}
  void release();

  std::int16_t* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace tervald::dem
