#include "capture/rejection_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

TEST(RejectionLog, FirstAtOnceThenOneLinePerWindowWithCountAndFirstReason) {
  LogCapture cap;
  RejectionLog rejections;
  const auto t0 = RejectionLog::Clock::time_point{} + 1h;
  rejections.note("a", t0);
  EXPECT_EQ(cap.messages(log::Level::Warn), std::vector<std::string>{"fix rejected: a"});

  // Forty more within the window: held, then one line once it has passed.
  for (int i = 0; i < 40; ++i) rejections.note(i == 0 ? "b" : "c", t0 + 100ms * (i + 1));
  rejections.flush_due(t0 + 9999ms);
  EXPECT_EQ(cap.messages(log::Level::Warn).size(), 1u);
  rejections.flush_due(t0 + 10s);
  EXPECT_EQ(cap.messages(log::Level::Warn),
            (std::vector<std::string>{"fix rejected: a",
                                      "40 more fixes rejected within 10 s, first: b"}));

  // The folded line opened a new window: the next rejection is held too.
  rejections.note("d", t0 + 15s);
  rejections.flush_due(t0 + 19s);
  EXPECT_EQ(cap.messages(log::Level::Warn).size(), 2u);
  // A rejection after the window writes the held line first, then holds itself.
  rejections.note("e", t0 + 21s);
  EXPECT_EQ(cap.messages(log::Level::Warn).back(), "1 more fixes rejected within 10 s, first: d");
  // After a quiet window the next one is logged at once again.
  rejections.flush_due(t0 + 31s);
  rejections.note("f", t0 + 45s);
  EXPECT_EQ(cap.messages(log::Level::Warn),
            (std::vector<std::string>{"fix rejected: a",
                                      "40 more fixes rejected within 10 s, first: b",
                                      "1 more fixes rejected within 10 s, first: d",
                                      "1 more fixes rejected within 10 s, first: e",
                                      "fix rejected: f"}));
  EXPECT_EQ(rejections.total(), 44u);

  // Shutdown writes what is held, window or not, and only once.
  rejections.note("g", t0 + 46s);
  rejections.flush();
  rejections.flush();
  EXPECT_EQ(cap.messages(log::Level::Warn).back(), "1 more fixes rejected within 10 s, first: g");
  EXPECT_EQ(cap.messages(log::Level::Warn).size(), 6u);
}

}  // namespace
}  // namespace tervald
