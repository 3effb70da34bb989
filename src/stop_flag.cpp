/*
 * Turns Ctrl-C into a flag that other code polls: a detached thread takes the signal
 * synchronously, so no code runs in a signal handler.
 */
#include "stop_flag.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tervald {

StopFlag& stop_flag() {
  static StopFlag flag;
  return flag;
}

Result<void> install_ctrl_c_handler() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Blocking comes before the thread starts, which inherits the mask; sigwait needs the signal
  // blocked. The error is the return value, not errno.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::os(rc).context("failed to set signal handler");
  }
  try {
    std::thread([set] {
      while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && sig == SIGINT) stop_flag().set();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::os(e.code().value()).context("failed to set signal handler");
  }
  return ok();
}

void sleep_ms(std::uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace tervald
