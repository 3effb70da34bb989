#include "db/writer/retry_plan.h"

#include "db/writer/retry_log.h"

namespace tervald::db {

namespace {

using namespace std::chrono_literals;

// Conflicts (deadlock, certification, lock wait, node not ready) are sent
// again this many times in a row before they count as an outage; by then
// the spooler has the fixes in the backlog.
constexpr unsigned kQuickRetries = 8;
// Daemons sharing one Status row on a cluster conflict on it; the row comes
// again within a second anyway.
constexpr unsigned kStatusAttempts = 4;
constexpr std::chrono::milliseconds kRetryAfterOutage = 1s;
// A write a person has to mend waits for them: tried again this often,
// without a line each time.
constexpr std::chrono::milliseconds kRetryAfterRefusal = 10s;

}  // namespace

RetryStep plan_retry(Write write, FailureKind kind, unsigned attempt, std::size_t servers,
                     std::uint32_t random) {
  const unsigned quick = write == Write::Fixes ? kQuickRetries : kStatusAttempts - 1;
  switch (kind) {
    case FailureKind::RetrySameBatch:
      if (attempt <= quick) return {Step::SendAgain, retry_delay(attempt, random)};
      break;
    case FailureKind::ConnectionLost:
      // With a list of servers, a connection lost once is a failover: the
      // batch goes at once to the next server, where the keys skip a commit
      // whose acknowledgement was lost.
      if (write == Write::Fixes && attempt == 1 && servers > 1) {
        return {Step::SendAgain, retry_delay(attempt, random)};
      }
      break;
    case FailureKind::RowRefused:
      // A Status row has nothing to set aside: its next write a while on.
      if (write == Write::Fixes) return {Step::SetAside, 0ms};
      return {Step::PauseDelivery, kRetryAfterRefusal};
    case FailureKind::Denied:
    case FailureKind::Fatal:
      return {Step::PauseDelivery, kRetryAfterRefusal};
  }
  return {Step::Outage, write == Write::Fixes ? kRetryAfterOutage : 0ms};
}

}  // namespace tervald::db
