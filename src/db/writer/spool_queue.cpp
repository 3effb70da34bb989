/*
 * Moves fixes from the queue into flight and settles where they end up. take() opens a flight and
 * land() ends it; in between, take_due() may copy the batch for the backlog and spooled() records
 * its position there. land() can return that position only if spooled() ran before it.
 */
#include "db/writer/spool_queue.h"

#include <utility>

namespace tervald::db {

void SpoolQueue::push(Clock::time_point at, gps::GpsFix fix) {
  queue_.push_back(Pending{at, std::move(fix)});
  if (queue_.size() > max_queued_) {
    queue_.pop_front();
    ++overflow_;
  }
}

std::optional<SpoolQueue::Clock::time_point> SpoolQueue::front_at() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().at;
}

std::optional<SpoolQueue::Clock::time_point> SpoolQueue::oldest_waiting() const {
  std::optional<Clock::time_point> oldest;
  if (!in_flight_.empty() && !in_flight_landed_.spooled) oldest = in_flight_at_;
  if (!queue_.empty() && (!oldest || queue_.front().at < *oldest)) oldest = queue_.front().at;
  return oldest;
}

std::span<const gps::GpsFix> SpoolQueue::take(std::size_t max) {
  in_flight_.clear();
  in_flight_landed_ = {};
  if (queue_.empty()) return {};
  // The whole batch keeps the time of its first fix, which decides when take_due() finds it due.
  in_flight_at_ = queue_.front().at;
  while (!queue_.empty() && in_flight_.size() < max) {
    in_flight_.push_back(std::move(queue_.front().fix));
    queue_.pop_front();
  }
  return in_flight_;
}

SpoolQueue::Landed SpoolQueue::land(bool stored) {
  const Landed landed = in_flight_landed_;
  if (!stored && !landed.spooled) {
    // Pushed last to first, so that fixes 1, 2, 3 stand in that order at the front again.
    for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
      queue_.push_front(Pending{in_flight_at_, std::move(*it)});
    }
  }
  in_flight_.clear();
  in_flight_landed_ = {};
  return landed;
}

SpoolQueue::Spooled SpoolQueue::take_due(Clock::time_point cutoff, bool everything) {
  Spooled out;
  if (!in_flight_.empty() && !in_flight_landed_.spooled &&
      (everything || in_flight_at_ <= cutoff)) {
    // Copied, not moved: the span take() returned still refers to these fixes.
    out.fixes = in_flight_;
    out.from_flight = out.fixes.size();
    in_flight_landed_.spooled = true;
  }
  while (!queue_.empty() && (everything || queue_.front().at <= cutoff)) {
    out.fixes.push_back(std::move(queue_.front().fix));
    queue_.pop_front();
  }
  out.overflow = std::exchange(overflow_, 0);
  return out;
}

void SpoolQueue::spooled(std::size_t from_flight, std::size_t count, std::uint64_t last_seq,
                         std::uint64_t generation) {
  if (from_flight == 0) return;
  // The flight's copies come first in the append. With 5 fixes through seq 100, 3 of them from the
  // flight, the flight ends at 98; this relies on consecutive seqs.
  in_flight_landed_.last_seq = last_seq - (count - from_flight);
  in_flight_landed_.generation = generation;
}

}  // namespace tervald::db
