/*
 * Prints the program's name and version, then exits with 0.
 */
#include <cstdio>

#include "build_info.h"

int main() {
  std::printf("%s %s\n", tervald::build::kProgramName, tervald::build::version_text().c_str());
  return 0;
}
