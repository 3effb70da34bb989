// What the writer does after a failed write: the one place that turns what a
// failure means (FailureKind) and how often it came in a row into the next
// step and the pause before it. Pure, so the whole plan reads as a table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/failure.h"

namespace tervald::db {

// Which write failed.
enum class Write : std::uint8_t { Fixes, Status };

enum class Step : std::uint8_t {
  // Send the same write again after the pause: a conflict of the cluster, or
  // a lost connection when another server can take over. Counted, not
  // logged one by one.
  SendAgain,
  // The server is away: an outage. The fixes wait in the backlog; the write
  // is tried again after the pause.
  Outage,
  // The server takes no write from this user or into this table (a
  // privilege, a column dropped, a table renamed): every row would fail, so
  // none is set aside. One ERROR, the fixes wait in the backlog, tried again
  // after the pause.
  PauseDelivery,
  // The server refused a row: halve the batch to find the rows that fail on
  // their own, store the others and set those aside.
  SetAside,
};

struct RetryStep {
  Step step;
  std::chrono::milliseconds pause;

  bool operator==(const RetryStep&) const = default;
};

// The plan after the `attempt`-th failure in a row (from 1) of `write`,
// which failed for `kind`, with `servers` servers configured; `random` jitters
// the pause of a quick retry (see retry_delay).
RetryStep plan_retry(Write write, FailureKind kind, unsigned attempt, std::size_t servers,
                     std::uint32_t random);

// The headline of a paused delivery's ERROR.
inline constexpr std::string_view kWritesRefused = "database writes refused";

}  // namespace tervald::db
