/*
 * Starts the built tervald binary as a child process and checks exit status, stdout and stderr for
 * runs that end during startup. Build info goes to stdout with status 0, an unreadable config file
 * gives status 1 and a command-line error status 2; in both error runs stdout stays empty.
 */
#include <sys/utsname.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tervald::test {
namespace {

TEST(Startup, BuildInfoNeedsNoConfigAndLogsNothing) {
  const ProcessResult r = run_process({TERVALD_BINARY, "--build-info", "-c", "/nonexistent"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "tervald-ng 0.7.0 (<7 hex>[-dirty] <YYYY-MM-DD> <arch>)"
  EXPECT_EQ(r.out.rfind("tervald-ng 0.7.0 (", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n");
}

TEST(Startup, BuildInfoNamesDateAndTarget) {
  const ProcessResult r = run_process({TERVALD_BINARY, "--build-info"});
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  // "... <YYYY-MM-DD> <arch>)\n"
  const std::string tail = " " + std::string(machine.machine) + ")\n";
  // The 11 is the ten-character date plus the space before it. The check has to be fatal, since
  // the unsigned subtractions below would wrap on shorter output. On x86_64 the tail has 9
  // characters, so the date starts 19 from the end.
  ASSERT_GT(r.out.size(), tail.size() + 11);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  const std::string date = r.out.substr(r.out.size() - tail.size() - 10, 10);
  EXPECT_EQ(date[4], '-') << date;
  EXPECT_EQ(date[7], '-') << date;
  EXPECT_EQ(r.out[r.out.size() - tail.size() - 11], ' ');
}

TEST(Startup, MissingConfigIsReportedBeforeAnyLogLine) {
  TempDir dir;
  const std::string path = dir.file("none.conf");
  const ProcessResult r = run_process({TERVALD_BINARY, "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: failed to load config: " + path + "\n\nCaused by:\n    0: could not read " +
                       path + "\n    1: No such file or directory (os error 2)\n");
}

TEST(Startup, CommandLineErrorExitsTwo) {
  const ProcessResult r = run_process({TERVALD_BINARY, "--simdelay", "1.5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: invalid value '1.5' for '--simdelay <SIMDELAY>'"),
            std::string::npos);
}

}  // namespace
}  // namespace tervald::test
