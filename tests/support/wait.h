// Polling for a condition that another process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tervald::test {

// Asks `done` every `every` until it holds or `timeout` has passed; its last
// answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace tervald::test
