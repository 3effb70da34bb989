/*
 * Checks the backoff delay as a pure function of attempt number and random value, then drives the
 * retry log with hand-made time points, so no test sleeps.
 */
#include "db/writer/retry_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tervald::db {
namespace {

using namespace std::chrono_literals;

TEST(RetryLog, DelayDoublesToACapAndIsJitteredAroundIt) {
  const std::uint32_t low = 0;       // 0.5 times the base
  const std::uint32_t mid = 512;     // the base
  const std::uint32_t high = 1024;   // 1.5 times the base
  EXPECT_EQ(retry_delay(1, mid), 10ms);
  EXPECT_EQ(retry_delay(2, mid), 20ms);
  EXPECT_EQ(retry_delay(6, mid), 320ms);
  EXPECT_EQ(retry_delay(60, mid), 320ms);
  EXPECT_EQ(retry_delay(1, low), 5ms);
  EXPECT_EQ(retry_delay(1, high), 15ms);
  // Jitter applies after the cap, so the longest wait is 320 ms * 1.5 = 480 ms.
  EXPECT_EQ(retry_delay(6, high), 480ms);
  // Random values wrap modulo 1025, keeping 1024 reachable: 2049 % 1025 = 1024.
  EXPECT_EQ(retry_delay(6, 1024 + 1025), retry_delay(6, 1024));
  // Attempt 0 with the lowest jitter must still wait, never yielding a zero delay.
  EXPECT_GE(retry_delay(0, low), 1ms);
}

TEST(RetryLog, OneInfoAMinuteOnlyWhenThereWereRetries) {
  test::LogCapture capture("info");
  RetryLog log;
  const RetryLog::Clock::time_point t0{std::chrono::hours(1)};
  log.tick(t0);
  log.tick(t0 + 61s);  // nothing retried: silent
  log.retried(t0 + 62s);
  log.retried(t0 + 63s);
  // The minute is not counted from t0, or this tick would already report two retries.
  log.tick(t0 + 100s);  // under a minute since the last report
  log.retried(t0 + 110s);
  log.tick(t0 + 122s);
  log.tick(t0 + 190s);  // nothing new
  log.retried(t0 + 200s);
  log.tick(t0 + 250s);
  // The closing line gives the run's total, 3 + 1 = 4, including retries already reported.
  log.finish();
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{"3 database writes retried in the last minute",
                                      "1 database writes retried in the last minute",
                                      "4 database writes retried during the run"}));
  EXPECT_EQ(log.total(), 4u);
}

}  // namespace
}  // namespace tervald::db
