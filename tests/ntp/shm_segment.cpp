/*
 * Finds, removes and attaches to System V segments by key, and copies fields byte by byte at given
 * offsets. SegmentView attaches once in its constructor, and its reads and writes go straight
 * through that pointer, so attached() must be true first.
 */
#include "ntp/shm_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace tervald::test {
namespace {

// Copies through a volatile pointer: another process may change the bytes.
template <typename T>
T read_at(const volatile unsigned char* base, std::size_t offset) {
  unsigned char raw[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = base[offset + i];
  // memcpy builds the value without needing the offset to be aligned for T.
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

}  // namespace

// Size 0 and no flags find a segment of whatever size without creating one or asking for access,
// so even one with mode 0 is found.
int segment_id(key_t key) { return ::shmget(key, 0, 0); }

bool remove_segment(key_t key) {
  const int id = segment_id(key);
  // A missing segment counts as removed.
  return id < 0 || ::shmctl(id, IPC_RMID, nullptr) == 0;
}

SegmentView::SegmentView(key_t key) {
  const int id = segment_id(key);
  if (id < 0) return;
  void* address = ::shmat(id, nullptr, 0);
  // shmat reports failure as -1, not null; base_ then stays null.
  if (address != reinterpret_cast<void*>(-1)) base_ = static_cast<volatile unsigned char*>(address);
}

SegmentView::~SegmentView() {
  if (base_ != nullptr) ::shmdt(const_cast<unsigned char*>(base_));
}

std::int32_t SegmentView::i32(std::size_t offset) const { return read_at<std::int32_t>(base_, offset); }

std::int64_t SegmentView::i64(std::size_t offset) const { return read_at<std::int64_t>(base_, offset); }

void SegmentView::set_i32(std::size_t offset, std::int32_t value) {
  unsigned char raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  for (std::size_t i = 0; i < sizeof value; ++i) base_[offset + i] = raw[i];
}

SegmentBytes SegmentView::bytes() const {
  SegmentBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = base_[i];
  return out;
}

void SegmentView::fill(unsigned char byte) {
  for (std::size_t i = 0; i < SegmentBytes{}.size(); ++i) base_[i] = byte;
}

}  // namespace tervald::test
