#include "base/stop_flag.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace tervald {

void StopFlag::set() {
  {
    // Under the lock, so that a sleeper between its check and its wait
    // cannot miss the wake-up.
    std::lock_guard lock(mu_);
    if (!set_.load(std::memory_order_relaxed)) {
      set_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
    }
    set_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
}

StopWatch::StopWatch(StopFlag& flag, std::function<void()> on_stop) : flag_(flag) {
  thread_ = std::thread([this, on_stop = std::move(on_stop)] {
    std::unique_lock lock(flag_.mu_);
    flag_.cv_.wait(lock, [this] { return done_ || flag_.is_set(); });
    // A flag set before the watch began counts, even when the watch has
    // ended before this thread first looked.
    if (!flag_.is_set()) return;
    lock.unlock();
    on_stop();
  });
}

StopWatch::~StopWatch() {
  {
    std::lock_guard lock(flag_.mu_);
    done_ = true;
  }
  flag_.cv_.notify_all();
  thread_.join();
}

bool StopFlag::sleep_for(std::uint64_t ms) {
  // Slices of an hour keep the deadline arithmetic far from overflow.
  constexpr std::uint64_t kSliceMs = 3'600'000;
  std::unique_lock lock(mu_);
  while (ms > 0 && !is_set()) {
    const std::uint64_t slice = std::min(ms, kSliceMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice);
    if (cv_.wait_until(lock, deadline, [this] { return is_set(); })) break;
    ms -= slice;
  }
  return is_set();
}

StopFlag& stop_flag() {
  static StopFlag flag;
  return flag;
}

Result<void> install_ctrl_c_handler() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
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
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace tervald
