/*
 * Joins the build constants into one line, the suffix directly after the commit.
 */
#include "base/build_info.h"

#include <fmt/format.h>

namespace tervald::build {

std::string version_text() {
  return fmt::format("{} ({}{} {} {})", kVersion, kCommit, kCommitSuffix, kDate, kTarget);
}

}  // namespace tervald::build
