#include "db/writer/outage_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tervald::db {
namespace {

using namespace std::chrono_literals;

// Two causes that alternate within one outage (a refused privilege on the
// fixes, a missing Status table) each get one ERROR, not one per failure;
// the next outage is told again.
TEST(OutageLog, OneErrorPerCauseAndOutage) {
  test::LogCapture capture("info");
  OutageLog log;
  const OutageLog::Clock::time_point t0{std::chrono::hours(1)};
  constexpr std::string_view kRefused = "database writes refused";
  for (int i = 0; i < 7; ++i) {
    log.failed(Error("INSERT command denied"), 10, t0 + i * 10s, kRefused);
    log.failed(Error("Status doesn't exist"), 10, t0 + i * 10s + 1s);
  }
  EXPECT_EQ(capture.messages(log::Level::Error),
            (std::vector<std::string>{"database writes refused: INSERT command denied",
                                      "database unavailable: Status doesn't exist"}));
  // The minute's INFO names the cause last seen.
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{"database unavailable for 61 s: 10 fixes wait in the backlog"}));
  log.succeeded(10, 0, t0 + 70s);
  log.failed(Error("INSERT command denied"), 1, t0 + 80s, kRefused);
  EXPECT_EQ(capture.messages(log::Level::Error).size(), 3u);
}

}  // namespace
}  // namespace tervald::db
