// Holds back repeats of one kind of log line: at most one line per interval,
// each standing for the events counted since the line before.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tervald::log {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_(interval) {}

  // Counts one event at `now`. Returns how many events a line written now
  // stands for (this one and those held back since the last line), or 0 when
  // the line is to be held back.
  std::uint64_t count(Clock::time_point now) {
    ++pending_;
    if (logged_once_ && now - last_line_ < interval_) return 0;
    logged_once_ = true;
    last_line_ = now;
    const std::uint64_t n = pending_;
    pending_ = 0;
    return n;
  }

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point last_line_{};
  bool logged_once_ = false;
  std::uint64_t pending_ = 0;
};

// The suffix a limited line carries: nothing for a single event, otherwise
// " (N events)".
inline std::string events_suffix(std::uint64_t events) {
  return events > 1 ? fmt::format(" ({} events)", events) : std::string();
}

}  // namespace tervald::log
