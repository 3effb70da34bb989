#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "base/stop_flag.h"
#include "support/wait.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;

// The work runs once when the flag is set while the watch lives, also when
// it was set before the watch began; a watch that ends first runs nothing,
// and its end does not wait for a flag that never comes.
TEST(StopWatch, RunsItsWorkOnceOnlyWhenTheFlagIsSetWhileItLives) {
  struct Case {
    const char* name;
    bool set_before;
    bool set_while_watching;
    int runs;
  };
  const Case cases[] = {
      {"set while watching", false, true, 1},
      {"set before the watch began", true, false, 1},
      {"never set", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopFlag flag;
    std::atomic<int> runs = 0;
    if (c.set_before) flag.set();
    {
      StopWatch watch(flag, [&runs] { ++runs; });
      if (c.set_while_watching) {
        flag.set();
        flag.set();  // a second Ctrl-C changes nothing
        EXPECT_TRUE(test::wait_until([&] { return runs > 0; }, 5s));
      }
    }
    EXPECT_EQ(runs, c.runs);
  }
}

// The grace of a stop runs from the first Ctrl-C.
TEST(StopFlag, KeepsWhenItWasFirstSet) {
  StopFlag flag;
  EXPECT_EQ(flag.set_at().time_since_epoch().count(), 0);
  const auto before = std::chrono::steady_clock::now();
  flag.set();
  const auto first = flag.set_at();
  EXPECT_GE(first, before);
  flag.set();
  EXPECT_EQ(flag.set_at(), first);
}

}  // namespace
}  // namespace tervald
