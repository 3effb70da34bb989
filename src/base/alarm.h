// A wake-up at a time that any thread may move, and one thread waits for.
// Built on a timerfd: moving the time is one system call and wakes nobody,
// where a sleeper on a futex or a condition variable would have to be woken
// to learn its new deadline. On a virtual machine a wake-up can cost tens
// of times more than the call.
#pragma once

#include <atomic>
#include <chrono>

#include "base/unique_fd.h"

namespace tervald {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  // Unset. Without a timerfd (descriptors exhausted) it still works, but
  // wait() then ends at least every kFallbackTick to look at the time set.
  Alarm();

  // Goes off at `at` (at once when that has passed); time_point::max()
  // unsets it. The last call wins, whatever the threads.
  void set(Clock::time_point at);
  // The time last set; time_point::max() when unset.
  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load())); }
  // Sleeps until the alarm goes off. May return early (a signal), so the
  // caller checks what it woke for.
  void wait();

  static constexpr auto kFallbackTick = std::chrono::milliseconds(250);

 private:
  UniqueFd fd_;
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace tervald
