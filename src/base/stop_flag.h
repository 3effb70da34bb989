// The stop flag that Ctrl-C sets and the capture loop reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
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
