#include "db/writer/spool_queue.h"

#include <gtest/gtest.h>

namespace tervald::db {
namespace {

using namespace std::chrono_literals;
using Clock = SpoolQueue::Clock;

gps::GpsFix fix_with_key(std::uint64_t key) {
  gps::GpsFix fix;
  fix.fix_key = key;
  return fix;
}

std::vector<std::uint64_t> keys(std::span<const gps::GpsFix> fixes) {
  std::vector<std::uint64_t> out;
  for (const gps::GpsFix& fix : fixes) out.push_back(fix.fix_key);
  return out;
}

// A batch that fails goes back to the front in its order, unless the
// spooler has copied it to the backlog meanwhile: then it must not be sent
// from the queue again, and the writer learns where its copies are.
TEST(SpoolQueue, AFailedBatchReturnsToTheFrontUnlessSpooled) {
  const Clock::time_point t0{1h};
  for (const bool spooled : {false, true}) {
    SCOPED_TRACE(spooled ? "spooled in flight" : "not spooled");
    SpoolQueue queue;
    for (std::uint64_t k = 1; k <= 5; ++k) queue.push(t0 + k * 100ms, fix_with_key(k));
    EXPECT_EQ(keys(queue.take(3)), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(queue.oldest_waiting(), t0 + 100ms);
    if (spooled) {
      // Due: the flight and fix 4, not fix 5.
      SpoolQueue::Spooled due = queue.take_due(t0 + 400ms, false);
      EXPECT_EQ(keys(due.fixes), (std::vector<std::uint64_t>{1, 2, 3, 4}));
      EXPECT_EQ(due.from_flight, 3u);
      queue.spooled(due.from_flight, due.fixes.size(), 40, 2);
      EXPECT_EQ(queue.oldest_waiting(), t0 + 500ms);
    }
    const SpoolQueue::Landed landed = queue.land(false);
    EXPECT_EQ(landed.spooled, spooled);
    if (spooled) {
      EXPECT_EQ(landed.last_seq, 39u);  // fix 3 of 1..4 appended through 40
      EXPECT_EQ(landed.generation, 2u);
      EXPECT_EQ(keys(queue.take(10)), (std::vector<std::uint64_t>{5}));
    } else {
      EXPECT_EQ(keys(queue.take(10)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    }
  }
}

TEST(SpoolQueue, OverflowDropsTheOldestAndIsReportedOnce) {
  const Clock::time_point t0{1h};
  SpoolQueue queue(3);
  for (std::uint64_t k = 1; k <= 5; ++k) queue.push(t0, fix_with_key(k));
  SpoolQueue::Spooled due = queue.take_due(t0, true);
  EXPECT_EQ(keys(due.fixes), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(due.overflow, 2u);
  EXPECT_EQ(queue.take_due(t0, true).overflow, 0u);
}

}  // namespace
}  // namespace tervald::db
