// A backlog in memory, for runs without a usable backlog file. It lasts only
// as long as the process.
#pragma once

#include <deque>

#include "db/backlog/backlog.h"

namespace tervald::db {

class MemoryBacklog final : public Backlog {
 public:
  // Holds at most `max_bytes` (held_bytes per fix); the oldest go first.
  explicit MemoryBacklog(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  Result<std::uint64_t> append(std::span<const gps::GpsFix> fixes) override;
  Result<void> read_after(std::uint64_t seq, std::size_t max,
                         std::vector<BackloggedFix>& out) override;
  Result<void> remove_through(std::uint64_t seq) override;
  Result<void> set_aside(std::span<const RefusedFix> rows) override;
  std::uint64_t size() const override { return fixes_.size(); }
  std::uint64_t bytes() const override { return bytes_; }
  std::int64_t oldest_captured_us() const override {
    return fixes_.empty() ? 0 : fixes_.front().fix.captured_us;
  }
  // The rows set aside, oldest first.
  const std::vector<RefusedFix>& refused() const { return refused_; }
  std::uint64_t take_dropped() override;
  std::string where() const override { return "memory"; }
  bool durable() const override { return false; }

 private:
  void pop_oldest();

  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t dropped_ = 0;
  std::deque<BackloggedFix> fixes_;
  std::vector<RefusedFix> refused_;
};

}  // namespace tervald::db
