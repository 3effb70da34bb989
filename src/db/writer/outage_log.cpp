/*
 * Turns the writer's failed and successful calls into a few log lines. An outage opens with the
 * first failed() or with began_earlier(), and closes in succeeded() once nothing waits. Failures
 * and successes share last_report_, so the progress lines of both stay at least a minute apart.
 */
#include "db/writer/outage_log.h"

#include <algorithm>

#include "base/log.h"

namespace tervald::db {

namespace {
constexpr std::chrono::seconds kReportInterval{60};

double seconds_between(OutageLog::Clock::time_point a, OutageLog::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
}  // namespace

void OutageLog::failed(const Error& error, std::uint64_t waiting, Clock::time_point now,
                       std::string_view headline) {
  if (!started_) {
    started_ = now;
    delivered_ = 0;
    said_.clear();
  }
  // One ERROR per kind of cause and outage, even when two alternate (the
  // Status row missing, the fixes refused).
  if (std::find(said_.begin(), said_.end(), headline) == said_.end()) {
    said_.push_back(headline);
    last_report_ = now;
    headline_ = headline;
    back_at_.reset();
    log::error(log::Target::Db, "{}: {}", headline, error.chain_text());
    return;
  }
  headline_ = headline;
  // A new failure cancels a recovery under way: the outage then counts as lasting until the next
  // success.
  back_at_.reset();
  if (now - last_report_ >= kReportInterval) {
    last_report_ = now;
    log::info(log::Target::Db, "{} for {:.0f} s: {} fixes wait in the backlog", headline_,
              seconds_between(*started_, now), waiting);
  }
}

void OutageLog::began_earlier(Clock::time_point now) {
  started_ = now;
  headline_ = kUnavailable;
  // With this headline marked as said, failed() does not log its ERROR again for the same outage.
  said_.assign(1, kUnavailable);
  last_report_ = now;
  delivered_ = 0;
}

void OutageLog::succeeded(std::uint64_t delivered, std::uint64_t waiting, Clock::time_point now) {
  if (!started_) return;
  // Only the first success sets it. Failing at 0 s, back at 90 s and drained at 100 s logs 90.0 s
  // of outage and 10.0 s of delivery.
  if (!back_at_) back_at_ = now;
  delivered_ += delivered;
  if (waiting > 0) {
    if (now - last_report_ >= kReportInterval) {
      last_report_ = now;
      log::info(log::Target::Db, "database back, delivering the backlog: {} fixes wait", waiting);
    }
    return;
  }
  log::info(log::Target::Db,
            "database available again after {:.1f} s: {} fixes delivered from the backlog in {:.1f} s",
            seconds_between(*started_, *back_at_), delivered_, seconds_between(*back_at_, now));
  started_.reset();
  back_at_.reset();
}

}  // namespace tervald::db
