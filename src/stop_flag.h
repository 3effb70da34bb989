// The stop flag that Ctrl-C sets and the capture loop reads.
#pragma once

#include <atomic>

#include "base/error.h"

namespace tervald {

class StopFlag {
 public:
  bool is_set() const { return set_.load(std::memory_order_relaxed); }
  void set() { set_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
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
