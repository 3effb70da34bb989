// The log lines of a database outage: one ERROR when it starts, one INFO a
// minute while it lasts, one INFO when the backlog has been delivered. Used
// by the writer thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tervald::db {

class OutageLog {
 public:
  using Clock = std::chrono::steady_clock;

  // A database call failed with `error`; `waiting` fixes are not stored yet.
  // The first failure logs `headline` (a constant), ": " and the cause
  // chain; a later one with another headline (the server came back, but
  // refuses the writes) logs its own, once per outage. The minute's INFO
  // names the latest headline.
  void failed(const Error& error, std::uint64_t waiting, Clock::time_point now = Clock::now(),
              std::string_view headline = kUnavailable);
  static constexpr std::string_view kUnavailable = "database unavailable";
  // An outage that began before this log existed, already logged.
  void began_earlier(Clock::time_point now = Clock::now());
  // A call succeeded and `waiting` fixes are still not stored. When an
  // outage has ended and nothing waits any more, logs how long it lasted and
  // how many fixes the backlog delivered; `delivered` is the count just stored.
  void succeeded(std::uint64_t delivered, std::uint64_t waiting,
                 Clock::time_point now = Clock::now());
  // True between the first failure and the delivery of the backlog.
  bool in_outage() const { return started_.has_value(); }

 private:
  std::optional<Clock::time_point> started_;
  std::string_view headline_ = kUnavailable;
  std::vector<std::string_view> said_;  // headlines logged in this outage
  std::optional<Clock::time_point> back_at_;  // first success after the outage
  Clock::time_point last_report_{};
  std::uint64_t delivered_ = 0;
};

}  // namespace tervald::db
