#include "base/doorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace tervald {

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* at) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, at, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void Doorbell::ring() {
  if (rung_.exchange(1) == 0 && sleepers_.load() > 0) {
    futex(rung_, FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
}

bool Doorbell::wait_until(Clock::time_point until) {
  for (;;) {
    if (rung_.exchange(0) == 1) return true;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // The steady clock is CLOCK_MONOTONIC, which an absolute FUTEX_WAIT_BITSET
    // timeout is measured on.
    const auto since_epoch = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec at{static_cast<time_t>(seconds.count()),
                      static_cast<long>((since_epoch - seconds) / std::chrono::nanoseconds(1))};
    sleepers_.fetch_add(1);
    // Sleeps only while rung_ is still 0: a ring in between is not missed.
    futex(rung_, FUTEX_WAIT_BITSET_PRIVATE, 0, &at);
    sleepers_.fetch_sub(1);
  }
}

}  // namespace tervald
