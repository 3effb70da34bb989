#include "dem/tile_memory.h"

#include <sys/mman.h>

#include <utility>

namespace tervald::dem {

TileMemory TileMemory::allocate(std::size_t count) {
  const std::size_t bytes = count * sizeof(std::int16_t);
  // Every page is written at once: fault them in one go rather than one by
  // one, which took a third of a tile's load.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return {};
  return {static_cast<std::int16_t*>(p), bytes};
}

TileMemory::TileMemory(TileMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

TileMemory::~TileMemory() { release(); }

void TileMemory::release() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
  data_ = nullptr;
}

}  // namespace tervald::dem
