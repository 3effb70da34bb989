// SpoolQueue: the fixes handed over by the capture and not yet stored or in
// the backlog, oldest first. The writer takes a batch from its front to send
// (the batch in flight); the spooler takes every fix that has waited too
// long, in flight or not, to the backlog. Not thread-safe: the writer's
// mutex guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "gps/gps_fix.h"

namespace tervald::db {

class SpoolQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Fixes queued at most, past which the oldest go (a stalled disk that
  // even the backlog cannot keep up with): about two hours at 10 Hz.
  explicit SpoolQueue(std::size_t max_queued = 65536) : max_queued_(max_queued) {}

  // Queues `fix`, captured `at`.
  void push(Clock::time_point at, gps::GpsFix fix);
  // Fixes queued, not counting those in flight.
  std::size_t queued() const { return queue_.size(); }
  // Fixes queued or in flight.
  std::size_t waiting() const { return queue_.size() + in_flight_.size(); }
  // When the fix at the front was captured (none when the queue is empty).
  std::optional<Clock::time_point> front_at() const;
  // The capture time of the oldest fix queued or in flight and not spooled.
  std::optional<Clock::time_point> oldest_waiting() const;

  // Moves up to `max` fixes from the front into flight (none may be in flight).
  std::span<const gps::GpsFix> take(std::size_t max);
  // Where a batch in flight ended up.
  struct Landed {
    // The spooler copied it to the backlog meanwhile, through `last_seq`
    // of backlog generation `generation`.
    bool spooled = false;
    std::uint64_t last_seq = 0;
    std::uint64_t generation = 0;
  };
  // Ends the flight: a batch not `stored` goes back to the front, unless
  // the backlog holds it already.
  Landed land(bool stored);

  // What the spooler takes: copies of the fixes in flight (first, when they
  // came of age) and the fixes queued, captured no later than `cutoff`
  // (everything with `everything`); and the fixes dropped since the last
  // call to the queue's cap.
  struct Spooled {
    std::vector<gps::GpsFix> fixes;
    std::size_t from_flight = 0;
    std::uint64_t overflow = 0;
  };
  Spooled take_due(Clock::time_point cutoff, bool everything);
  // The backlog took the fixes of take_due through `last_seq`; notes where
  // the copies in flight, `from_flight` of `count` fixes, went.
  void spooled(std::size_t from_flight, std::size_t count, std::uint64_t last_seq,
               std::uint64_t generation);

 private:
  struct Pending {
    Clock::time_point at;
    gps::GpsFix fix;
  };

  std::size_t max_queued_;
  std::deque<Pending> queue_;
  std::vector<gps::GpsFix> in_flight_;
  Clock::time_point in_flight_at_{};
  Landed in_flight_landed_;
  std::uint64_t overflow_ = 0;
};

}  // namespace tervald::db
