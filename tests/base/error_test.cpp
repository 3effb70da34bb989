/*
 * Checks how an error gathers context around its cause and how the chain is printed. Each
 * context() call wraps what is there, so the last one added comes first in message(), chain(), the
 * one-line chain_text() and the multi-line report(). Result is checked for carrying either a value
 * or such an error.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.h"

namespace tervald {
namespace {

TEST(Error, ContextChainIsOutermostFirst) {
  Error e = Error::os(ENOENT).context("could not read x").context("failed to load config: x");
  EXPECT_EQ(e.message(), "failed to load config: x");
  // Two contexts and the system's own text make three; the root cause sits at the last index.
  ASSERT_EQ(e.depth(), 3u);
  EXPECT_EQ(e.chain()[2], "No such file or directory (os error 2)");
}

TEST(Error, ChainTextIsOneLineOutermostFirst) {
  struct Case {
    const char* name;
    Error error;
    const char* expected;
  };
  const Case cases[] = {
      {"no cause", Error("lost"), "lost"},
      {"two causes", Error::os(EIO).context("reading /dev/ttyS0").context("receiver lost"),
       "receiver lost: reading /dev/ttyS0: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.chain_text(), c.expected);
  }
}

TEST(Error, ReportLayouts) {
  struct Case {
    const char* name;
    Error error;
    const char* expected;
  };
  // A single cause has no number and is indented by four. From two on they are numbered from 0,
  // and further lines of a cause line up under its text: "    1: " is seven wide, so "  |" puts
  // the bar after nine spaces.
  const Case cases[] = {
      {"no cause", Error("failed to set signal handler"), "Error: failed to set signal handler\n"},
      {"one cause, multi-line", Error("line one\nline two").context("outer"),
       "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {"numbered causes", Error::os(ENOENT).context("could not read /etc/tervald.conf")
                              .context("failed to load config: /etc/tervald.conf"),
       "Error: failed to load config: /etc/tervald.conf\n\nCaused by:\n"
       "    0: could not read /etc/tervald.conf\n"
       "    1: No such file or directory (os error 2)\n"},
      {"numbered multi-line", Error("TOML parse error\n  |\n1 | x").context("b").context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: TOML parse error\n         |\n       1 | x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.expected);
  }
}

TEST(Result, CarriesValueOrError) {
  // Both a plain value and an Error convert to a Result, so a function can return either directly.
  Result<int> good = 7;
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Result<void> done = ok();
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace tervald
