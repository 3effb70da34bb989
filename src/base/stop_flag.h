// The stop flag that Ctrl-C sets and the capture loop reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace tervald {

class StopFlag {
 public:
  bool is_set() const { return set_.load(std::memory_order_relaxed); }
  // Sets the flag and wakes every sleep_for.
  void set();
  // Sleeps `ms` milliseconds, or less when the flag is set meanwhile; any
  // length, 2^64 - 1 included. Returns whether the flag is set.
  bool sleep_for(std::uint64_t ms);
  // When the flag was first set; the epoch of the steady clock while unset.
  std::chrono::steady_clock::time_point set_at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(set_at_.load(std::memory_order_relaxed)));
  }

 private:
  friend class StopWatch;
  std::atomic<bool> set_{false};
  std::atomic<std::chrono::steady_clock::rep> set_at_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Runs `on_stop` once on a thread of its own when `flag` is set before the
// watch ends, or was set before it began: for work that a blocked thread
// cannot do for itself, such as cutting short a call that waits on a server.
class StopWatch {
 public:
  StopWatch(StopFlag& flag, std::function<void()> on_stop);
  // Returns once `on_stop` has run, if it started.
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  StopFlag& flag_;
  bool done_ = false;  // guarded by flag_.mu_
  std::thread thread_;
};

// The process's one stop flag.
StopFlag& stop_flag();

// Blocks SIGINT in the calling thread (and so in every thread started after)
// and starts a thread that waits for SIGINT and sets the stop flag, nothing
// else. SIGTERM keeps its default action.
Result<void> install_ctrl_c_handler();

// Sleeps for `ms` milliseconds; a sleep cut short by a signal resumes for the
// remaining time.
void sleep_ms(std::uint64_t ms);

}  // namespace tervald
