#include "base/alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <thread>

namespace tervald {

Alarm::Alarm() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

void Alarm::set(Clock::time_point at) {
  at_.store(at.time_since_epoch().count());
  if (!fd_.valid()) return;
  itimerspec spec{};
  if (at != Clock::time_point::max()) {
    // The steady clock is CLOCK_MONOTONIC. A zero it_value would unset the
    // timer, so a time at or before the clock's zero becomes its first tick.
    const auto since = std::max(at.time_since_epoch(), Clock::duration(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>((since - seconds) / std::chrono::nanoseconds(1));
  }
  ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Alarm::wait() {
  if (!fd_.valid()) {
    std::this_thread::sleep_until(std::min(at(), Clock::now() + kFallbackTick));
    return;
  }
  // Blocks until the timer expires, and takes the expiry, so that the next
  // wait sleeps until the next one.
  std::uint64_t expiries = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &expiries, sizeof expiries);
}

}  // namespace tervald
