/*
 * Folds a burst of rejections into one line now and one summary later: held_ counts the waiting
 * ones and last_line_at_ starts the window. A summary starts a window too, so a rejection arriving
 * with it is held.
 */
#include "capture/rejection_log.h"

#include "base/log.h"

namespace tervald {

void RejectionLog::note(std::string reason, Clock::time_point now) {
  ++total_;
  flush_due(now);
  if (held_ == 0 && (!last_line_at_ || now - *last_line_at_ >= kWindow)) {
    log::warn(log::Target::Core, "fix rejected: {}", reason);
    last_line_at_ = now;
    return;
  }
  if (held_++ == 0) held_reason_ = std::move(reason);
}

void RejectionLog::flush_due(Clock::time_point now) {
  if (held_ == 0 || now - *last_line_at_ < kWindow) return;
  flush();
  last_line_at_ = now;
}

void RejectionLog::flush() {
  if (held_ == 0) return;
  log::warn(log::Target::Core, "{} more fixes rejected within 10 s, first: {}", held_, held_reason_);
  held_ = 0;
  held_reason_.clear();
}

}  // namespace tervald
