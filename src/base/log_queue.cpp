#include "log_queue.h"

#include <utility>

namespace tervald::log {

void LineQueue::push(std::string line) {
  {
    const std::lock_guard lock(mu_);
    if (closed_) return;
    // Once a line is dropped, later ones follow it into the gap, so that the
    // count written after the taken lines stands where the lines were lost.
    if (dropped_ > 0 || (!lines_.empty() && bytes_ + line.size() > max_bytes_)) {
      ++dropped_;
      return;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  queued_.notify_one();
}

bool LineQueue::take(Batch& out) {
  std::unique_lock lock(mu_);
  queued_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0 || closed_; });
  if (lines_.empty() && dropped_ == 0) return false;
  out.lines.clear();
  out.lines.swap(lines_);
  out.dropped = std::exchange(dropped_, 0);
  bytes_ = 0;
  writing_ = true;
  return true;
}

void LineQueue::written() {
  {
    const std::lock_guard lock(mu_);
    writing_ = false;
  }
  written_.notify_all();
}

bool LineQueue::wait_written(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, limit,
                           [this] { return lines_.empty() && dropped_ == 0 && !writing_; });
}

void LineQueue::close() {
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
  }
  queued_.notify_all();
}

}  // namespace tervald::log
