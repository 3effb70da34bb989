/*
 * Runs plan_retry over a table of failures and checks the step and pause it returns for each. The
 * rows pin where fixes and status writes part: a conflict on fixes is sent again through attempt
 * 8, one on status only through attempt 3, and a refused row is set aside for fixes but pauses
 * delivery for status.
 */
#include "db/writer/retry_plan.h"

#include <gtest/gtest.h>

namespace tervald::db {
namespace {

using namespace std::chrono_literals;
using K = FailureKind;

TEST(RetryPlan, OneStepForEachFailureAndAttempt) {
  struct Case {
    const char* name;
    Write write;
    FailureKind kind;
    // Counts from 1. Conflicts at attempts 1, 3 and 8 expect 10, 40 and 320 ms; doubling all the
    // way would give 1280 ms at the eighth.
    unsigned attempt;
    // Matters for a lost connection: with 3 servers, fixes are sent again once before it counts as
    // an outage.
    std::size_t servers;
    RetryStep expected;
  };
  // 512 leaves the jitter out: the pause is retry_delay's base.
  const Case cases[] = {
      {"conflict, first", Write::Fixes, K::RetrySameBatch, 1, 1, {Step::SendAgain, 10ms}},
      {"conflict, eighth", Write::Fixes, K::RetrySameBatch, 8, 1, {Step::SendAgain, 320ms}},
      {"conflict, ninth is an outage", Write::Fixes, K::RetrySameBatch, 9, 1, {Step::Outage, 1s}},
      {"lost, one server", Write::Fixes, K::ConnectionLost, 1, 1, {Step::Outage, 1s}},
      {"lost, failover", Write::Fixes, K::ConnectionLost, 1, 3, {Step::SendAgain, 10ms}},
      {"lost twice, failover done", Write::Fixes, K::ConnectionLost, 2, 3, {Step::Outage, 1s}},
      {"denied", Write::Fixes, K::Denied, 1, 1, {Step::PauseDelivery, 10s}},
      {"denied, later", Write::Fixes, K::Denied, 30, 2, {Step::PauseDelivery, 10s}},
      {"column dropped", Write::Fixes, K::Fatal, 1, 1, {Step::PauseDelivery, 10s}},
      {"row refused", Write::Fixes, K::RowRefused, 1, 1, {Step::SetAside, 0ms}},
      {"row refused, later", Write::Fixes, K::RowRefused, 5, 1, {Step::SetAside, 0ms}},
      {"status row refused", Write::Status, K::RowRefused, 1, 1, {Step::PauseDelivery, 10s}},
      {"status table renamed", Write::Status, K::Fatal, 1, 1, {Step::PauseDelivery, 10s}},
      {"status conflict", Write::Status, K::RetrySameBatch, 3, 1, {Step::SendAgain, 40ms}},
      {"status conflict, fourth", Write::Status, K::RetrySameBatch, 4, 1, {Step::Outage, 0ms}},
      {"status lost, no failover", Write::Status, K::ConnectionLost, 1, 3, {Step::Outage, 0ms}},
      {"status denied", Write::Status, K::Denied, 1, 1, {Step::PauseDelivery, 10s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RetryStep got = plan_retry(c.write, c.kind, c.attempt, c.servers, 512);
    // Compared as ints so that a mismatch prints the numeric values; EXPECT lets the remaining
    // rows still run.
    EXPECT_EQ(static_cast<int>(got.step), static_cast<int>(c.expected.step));
    EXPECT_EQ(got.pause, c.expected.pause);
  }
}

}  // namespace
}  // namespace tervald::db
