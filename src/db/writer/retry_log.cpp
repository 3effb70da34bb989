/*
 * Works out the pause before a resend and counts resends for the log. retried() feeds two
 * counters: tick() reports and clears the window's, finish() reports the run's.
 */
#include "db/writer/retry_log.h"

#include <algorithm>

#include "base/log.h"

namespace tervald::db {

namespace {
constexpr std::chrono::seconds kReportInterval{60};
constexpr unsigned kMaxDoublings = 5;  // 10 ms * 2^5 = 320 ms
}  // namespace

std::chrono::milliseconds retry_delay(unsigned attempt, std::uint32_t random) {
  // Attempt 0 is treated as 1. Attempt 3 doubles twice, to 40 ms, and the jitter makes that 20 to
  // 60 ms.
  const unsigned doublings = std::min(attempt == 0 ? 0u : attempt - 1, kMaxDoublings);
  const std::uint64_t base_ms = std::uint64_t{10} << doublings;
  // 0.5 to 1.5 times the base, in steps of 1/1024.
  const std::uint64_t scaled = base_ms * (512 + (random % 1025)) / 1024;
  return std::chrono::milliseconds(std::max<std::uint64_t>(scaled, 1));
}

void RetryLog::retried(Clock::time_point) {
  ++in_window_;
  ++total_;
}

void RetryLog::tick(Clock::time_point now) {
  if (now - window_start_ < kReportInterval) return;
  if (in_window_ > 0) {
    log::info(log::Target::Db, "{} database writes retried in the last minute", in_window_);
  }
  // A window without retries is restarted too, just without a line.
  in_window_ = 0;
  window_start_ = now;
}

void RetryLog::finish() const {
  if (total_ > 0) log::info(log::Target::Db, "{} database writes retried during the run", total_);
}

}  // namespace tervald::db
