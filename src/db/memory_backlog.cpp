/*
 * Queues fixes in memory in sequence order under a byte cap: append adds at the back, read_oldest
 * copies from the front without removing, and remove_through discards what has been dealt with.
 */
#include "db/memory_backlog.h"

namespace tervald::db {

// Must give the same figure when a fix is added and when it is popped, or bytes_ drifts.
std::uint64_t held_bytes(const gps::GpsFix& fix) {
  return sizeof(BackloggedFix) + fix.rxname.size() + fix.protocol.size() +
         (fix.raw_nmea ? fix.raw_nmea->size() : 0);
}

Result<std::uint64_t> MemoryBacklog::append(std::span<const gps::GpsFix> fixes) {
  for (const gps::GpsFix& fix : fixes) {
    fixes_.push_back(BackloggedFix{next_seq_++, fix});
    bytes_ += held_bytes(fix);
  }
  if (bytes_ > max_bytes_) {
    // Down to 1 % below the cap, so that a full backlog drops (and warns)
    // now and then rather than on every append.
    const std::uint64_t target = max_bytes_ - max_bytes_ / 100;
    // With a cap of 1000 bytes this stops at 990 or below; a single fix larger than that is
    // dropped itself.
    while (bytes_ > target && !fixes_.empty()) {
      pop_oldest();
      ++dropped_;
    }
  }
  return next_seq_ - 1;
}

Result<void> MemoryBacklog::read_oldest(std::size_t max, std::vector<BackloggedFix>& out) {
  out.clear();
  for (std::size_t i = 0; i < max && i < fixes_.size(); ++i) out.push_back(fixes_[i]);
  return ok();
}

Result<void> MemoryBacklog::remove_through(std::uint64_t seq) {
  while (!fixes_.empty() && fixes_.front().seq <= seq) pop_oldest();
  return ok();
}

std::uint64_t MemoryBacklog::take_dropped() {
  const std::uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

void MemoryBacklog::pop_oldest() {
  bytes_ -= held_bytes(fixes_.front().fix);
  fixes_.pop_front();
}

}  // namespace tervald::db
