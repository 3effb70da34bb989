/*
 * Wraps a program's main body with process setup and a last catch for exceptions.
 */
#include "base/main_guard.h"

#include <signal.h>

#include <cstdio>
#include <exception>

#include "base/std_fds.h"

namespace tervald {

int guarded_main(int argc, char** argv, int (*body)(int, char**)) {
  // Runs before the body can open files that would take these numbers.
  reopen_closed_std_fds();
  signal(SIGPIPE, SIG_IGN);
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal internal failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal internal failure: unknown exception\n");
  }
  return 101;
}

}  // namespace tervald
