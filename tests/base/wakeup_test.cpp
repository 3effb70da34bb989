#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/alarm.h"
#include "base/doorbell.h"
#include "base/job_thread.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;

// A ring is kept until a wait takes it, and taken once; without one the
// wait ends at its deadline.
TEST(Doorbell, KeepsOneRingAndTimesOutWithoutOne) {
  Doorbell bell;
  bell.ring();
  bell.ring();
  EXPECT_TRUE(bell.wait_until(Doorbell::Clock::now()));
  const auto before = Doorbell::Clock::now();
  EXPECT_FALSE(bell.wait_until(before + 50ms));
  EXPECT_GE(Doorbell::Clock::now() - before, 50ms);
}

// Every item handed over with a ring is seen, however the rings and the
// waits interleave: a lost wake-up would leave the consumer asleep until
// its deadline with items waiting.
TEST(Doorbell, NoRingIsLostBetweenTwoThreads) {
  Doorbell bell;
  std::atomic<int> produced{0};
  constexpr int kItems = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      produced.fetch_add(1);
      bell.ring();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  int seen = 0;
  int late_wakeups = 0;
  while (seen < kItems) {
    seen = produced.load();
    if (seen == kItems) break;
    if (!bell.wait_until(Doorbell::Clock::now() + 2s)) ++late_wakeups;
  }
  producer.join();
  EXPECT_EQ(late_wakeups, 0);
}

// The last time set wins, from whichever thread: a time moved later passes
// unseen, an unset alarm stays quiet, and a time moved earlier wakes the
// sleeper then.
TEST(Alarm, GoesOffAtTheTimeLastSet) {
  using Clock = Alarm::Clock;
  Alarm alarm;
  const auto start = Clock::now();
  alarm.set(start + 20ms);
  alarm.set(start + 80ms);
  alarm.wait();
  EXPECT_GE(Clock::now() - start, 80ms);

  alarm.set(start + 10min);
  alarm.set(Clock::time_point::max());
  std::thread early([&] {
    std::this_thread::sleep_for(50ms);
    alarm.set(start + 10min);
    alarm.set(Clock::now());
  });
  const auto before = Clock::now();
  alarm.wait();
  const auto slept = Clock::now() - before;
  early.join();
  EXPECT_GE(slept, 50ms);
  EXPECT_LT(slept, 5min);
}

// Jobs run one at a time, in order, and wait() returns only after the job
// that was started.
TEST(JobThread, RunsJobsInTurnAndWaitMeetsThem) {
  std::vector<int> done;
  {
    JobThread jobs("test-jobs", 0);
    for (int i = 0; i < 100; ++i) {
      jobs.start([&done, i] {
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);
        done.push_back(i);
      });
      if (i % 25 == 0) {
        jobs.wait();
        EXPECT_EQ(done.size(), static_cast<std::size_t>(i + 1));
      }
    }
  }  // the destructor waits for the last job
  ASSERT_EQ(done.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace tervald
