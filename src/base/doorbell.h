// A wake-up for one waiting thread: ring() from any thread, wait_until() on
// the one. A ring while nobody waits is kept for the next wait. Built on the
// futex itself, so a ring costs one system call when the other thread
// sleeps and none otherwise, and a wait costs one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tervald {

class Doorbell {
 public:
  using Clock = std::chrono::steady_clock;

  void ring();
  // True once rung (taking the ring), false when `until` passes first.
  bool wait_until(Clock::time_point until);

 private:
  std::atomic<std::uint32_t> rung_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace tervald
