/*
 * Keeps fixes in a deque in ascending seq order, so that a read starts with a binary search, and
 * both the byte cap and remove_through take fixes off the front through pop_oldest, which keeps
 * bytes_ equal to the summed held_bytes of what remains.
 */
#include "db/backlog/memory_backlog.h"

#include <algorithm>

namespace tervald::db {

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
    // With a cap of 1000 the target is 990; a batch larger than that loses its own first fixes
    // too, and one oversized fix empties the deque.
    while (bytes_ > target && !fixes_.empty()) {
      pop_oldest();
      ++dropped_;
    }
  }
  // An empty batch gets the last seq given out, or 0 before the first fix.
  return next_seq_ - 1;
}

Result<void> MemoryBacklog::read_after(std::uint64_t seq, std::size_t max,
                                       std::vector<BackloggedFix>& out) {
  out.clear();
  // Seqs grow along the deque.
  auto it = std::upper_bound(fixes_.begin(), fixes_.end(), seq,
                             [](std::uint64_t s, const BackloggedFix& f) { return s < f.seq; });
  for (; it != fixes_.end() && out.size() < max; ++it) out.push_back(*it);
  return ok();
}

Result<void> MemoryBacklog::remove_through(std::uint64_t seq) {
  while (!fixes_.empty() && fixes_.front().seq <= seq) pop_oldest();
  return ok();
}

Result<void> MemoryBacklog::set_aside(std::span<const RefusedFix> rows) {
  refused_.insert(refused_.end(), rows.begin(), rows.end());
  return ok();
}

std::uint64_t MemoryBacklog::take_dropped() {
  const std::uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

void MemoryBacklog::pop_oldest() {
  // Subtracted before the pop, which destroys the fix being measured.
  bytes_ -= held_bytes(fixes_.front().fix);
  fixes_.pop_front();
}

}  // namespace tervald::db
