/*
 * Feeds a fixed byte buffer into a FIFO from a worker thread that starts in the constructor; the
 * destructor raises a stop flag that the thread's loops keep testing, so joining it stays short.
 */
#include "support/fifo_feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

namespace tervald::test {

using namespace std::chrono_literals;

FifoFeeder::FifoFeeder(std::string path, std::vector<std::uint8_t> bytes, bool hold_open)
    : path_(std::move(path)),
      bytes_(std::move(bytes)),
      thread_([this, hold_open] { feed(hold_open); }) {}

FifoFeeder::~FifoFeeder() {
  stop_ = true;
  thread_.join();
}

void FifoFeeder::feed(bool hold_open) {
  UniqueFd fd;
  // Without a reader the open fails at once (ENXIO) instead of waiting.
  while (!stop_ && !fd.valid()) {
    fd = UniqueFd(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) std::this_thread::sleep_for(20ms);
  }
  std::size_t at = 0;
  while (!stop_ && at < bytes_.size()) {
    pollfd pfd{fd.get(), POLLOUT, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    // The descriptor is non-blocking, so a full pipe gives a short count or EAGAIN; at advances
    // only by what was taken and the rest goes next round.
    const ssize_t n = ::write(fd.get(), bytes_.data() + at, bytes_.size() - at);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the reader is gone
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  done_ = at == bytes_.size();
  if (!hold_open) return;
  while (!stop_) std::this_thread::sleep_for(20ms);
}

}  // namespace tervald::test
