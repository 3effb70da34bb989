// A test's own view of an NTP shared-memory segment, reading and writing its
// fields by byte offset the way an NTP daemon would, so that the layout is
// checked independently of the writer's declaration.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tervald::test {

// Field offsets of the published 64-bit layout.
namespace shm_offset {
inline constexpr std::size_t kMode = 0;
inline constexpr std::size_t kCount = 4;
inline constexpr std::size_t kClockSec = 8;
inline constexpr std::size_t kClockUSec = 16;
inline constexpr std::size_t kReceiveSec = 24;
inline constexpr std::size_t kReceiveUSec = 32;
inline constexpr std::size_t kLeap = 36;
inline constexpr std::size_t kPrecision = 40;
inline constexpr std::size_t kNSamples = 44;
inline constexpr std::size_t kValid = 48;
inline constexpr std::size_t kClockNSec = 52;
inline constexpr std::size_t kReceiveNSec = 56;
inline constexpr std::size_t kDummy = 60;
}  // namespace shm_offset

using SegmentBytes = std::array<unsigned char, 96>;

// The id of the segment with `key`, or -1 when there is none.
int segment_id(key_t key);
// Removes the segment with `key` (it goes once the last process detaches);
// false when one stays that this user may not remove.
bool remove_segment(key_t key);

// Attaches to the existing segment with `key`; attached() tells whether that
// worked. Detaches when it ends.
class SegmentView {
 public:
  explicit SegmentView(key_t key);
  ~SegmentView();
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;

  bool attached() const { return base_ != nullptr; }
  std::int32_t i32(std::size_t offset) const;
  std::int64_t i64(std::size_t offset) const;
  void set_i32(std::size_t offset, std::int32_t value);
  SegmentBytes bytes() const;
  void fill(unsigned char byte);

 private:
  volatile unsigned char* base_ = nullptr;
};

}  // namespace tervald::test
