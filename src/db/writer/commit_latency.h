// How long stored fixes took from capture to commit, counted in buckets for
// a histogram. The writer thread observes; any thread reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "gps/gps_fix.h"

namespace tervald::db {

class CommitLatency {
 public:
  // Upper bounds of the buckets in seconds: a live fix takes well under a
  // second, one delivered from the backlog as long as the outage lasted.
  static constexpr std::array<double, 12> kBoundsS{0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                   5,    10,  30,   60,  300, 3600};

  struct Reading {
    std::array<std::uint64_t, kBoundsS.size()> cumulative{};  // fixes at or under each bound
    std::uint64_t count = 0;
    double sum_s = 0;
  };

  // Counts `fixes`, committed at `now_us` (microseconds since 1970); a fix
  // without a capture time is left out.
  void observe(std::span<const gps::GpsFix> fixes, std::int64_t now_us) {
    std::int64_t sum_us = 0;
    for (const gps::GpsFix& fix : fixes) {
      if (fix.captured_us <= 0) continue;
      const std::int64_t us = now_us > fix.captured_us ? now_us - fix.captured_us : 0;
      sum_us += us;
      std::size_t b = 0;
      while (b < kBoundsS.size() && static_cast<double>(us) > kBoundsS[b] * 1e6) ++b;
      buckets_[b].fetch_add(1, std::memory_order_relaxed);
    }
    sum_us_.fetch_add(sum_us, std::memory_order_relaxed);
  }

  Reading read() const {
    Reading r;
    std::uint64_t running = 0;
    for (std::size_t b = 0; b < kBoundsS.size(); ++b) {
      running += buckets_[b].load(std::memory_order_relaxed);
      r.cumulative[b] = running;
    }
    r.count = running + buckets_[kBoundsS.size()].load(std::memory_order_relaxed);
    r.sum_s = static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6;
    return r;
  }

 private:
  // One more than the bounds: the last counts what is over every bound.
  std::array<std::atomic<std::uint64_t>, kBoundsS.size() + 1> buckets_{};
  std::atomic<std::int64_t> sum_us_{0};
};

}  // namespace tervald::db
