// Log lines for rejected fixes at a rate a reader can follow: a stream of
// impossible values must not flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tervald {

class RejectionLog {
 public:
  using Clock = std::chrono::steady_clock;
  // At most one line per window.
  static constexpr std::chrono::seconds kWindow{10};

  // Counts one rejected fix. The first rejection after a quiet window is
  // logged at once as WARN "fix rejected: {reason}"; later ones within the
  // window are held for one WARN "{n} more fixes rejected within 10 s,
  // first: {reason}" once the window has passed.
  void note(std::string reason, Clock::time_point now);
  void note(std::string reason) { note(std::move(reason), Clock::now()); }

  // Writes the held line once its window has passed. Cheap when nothing is
  // held, so it may run after every chunk.
  void flush_due(Clock::time_point now);
  void flush_due() {
    if (held_ != 0) flush_due(Clock::now());
  }

  // Writes the held line now, window or not: at shutdown.
  void flush();

  // Rejections counted so far.
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  std::optional<Clock::time_point> last_line_at_;
  std::uint64_t held_ = 0;
  std::string held_reason_;
};

}  // namespace tervald
