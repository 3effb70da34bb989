// Writes the cluster refused for now (certification conflict, deadlock, lock
// wait, node not ready) are sent again after a short jittered pause; this
// counts them and reports the count once a minute. Used by the writer thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tervald::db {

// The pause before sending a refused write again for the `attempt`-th time
// (from 1): 10 ms doubling up to 320 ms, scaled by 0.5 to 1.5 from `random`,
// so that daemons that collided once do not collide again in step.
std::chrono::milliseconds retry_delay(unsigned attempt, std::uint32_t random);

class RetryLog {
 public:
  using Clock = std::chrono::steady_clock;

  // One write is sent again.
  void retried(Clock::time_point now = Clock::now());
  // At most once a minute, when there were retries since the last report:
  // INFO "{} database writes retried in the last minute".
  void tick(Clock::time_point now = Clock::now());
  // Retries over the whole run.
  std::uint64_t total() const { return total_; }
  // INFO "{} database writes retried during the run" when there were any.
  void finish() const;

 private:
  Clock::time_point window_start_{};
  std::uint64_t in_window_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tervald::db
