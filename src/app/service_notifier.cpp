/*
 * Tells the service manager about the daemon's state, from a thread that wakes for two deadlines,
 * the status tick and the watchdog ping. The constructor sends the first messages itself and then
 * starts the thread; stopping() joins it before the final message. The socket, the last status and
 * the failure flag thus have one user at a time and need no lock.
 */
#include "app/service_notifier.h"

#include <time.h>

#include <algorithm>

#include "base/log.h"

namespace tervald {

namespace {

using namespace std::chrono_literals;

// How often the state is looked at: a status change shows within this.
constexpr auto kTick = 250ms;
// A line held back by this limit is not remembered as sent, so a later tick tries again with the
// state of that moment.
constexpr auto kStatusInterval = 1s;

}  // namespace

ServiceNotifier::ServiceNotifier(Probes probes) : probes_(std::move(probes)) {
  auto socket = NotifySocket::from_environment();
  if (!socket) {
    log::warn(log::Target::Core, "not notifying the service manager: {}", socket.error().message());
    return;
  }
  // No socket in the environment: no thread is started, and stopping() later finds nothing to join
  // or send.
  if (!*socket) return;
  socket_.emplace(std::move(**socket));
  watchdog_ = watchdog_interval_from_environment();
  send("READY=1");
  update_status(std::chrono::steady_clock::now());
  thread_ = std::thread([this] { run(); });
}

ServiceNotifier::~ServiceNotifier() {
  stopping();
}

void ServiceNotifier::stopping() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Sent after the join, so no status or ping can follow it.
  if (socket_) send("STOPPING=1");
}

void ServiceNotifier::send(std::string_view message) {
  auto sent = socket_->send(message);
  if (!sent && !std::exchange(send_failed_, true)) {
    log::warn(log::Target::Core, "{}", sent.error().message());
  }
}

void ServiceNotifier::update_status(std::chrono::steady_clock::time_point now) {
  ServiceState state = probes_.state();
  if (state.database_up) {
    outage_since_unix_s_.reset();
  } else if (!outage_since_unix_s_) {
    // Wall-clock time, as it is shown to people; the rate limit below uses the steady clock, which
    // clock changes do not move.
    outage_since_unix_s_ = static_cast<std::int64_t>(::time(nullptr));
  }
  state.outage_since_unix_s = outage_since_unix_s_;
  std::string line = status_line(state);
  if (line == last_status_) return;
  if (last_status_at_ && now - *last_status_at_ < kStatusInterval) return;
  send("STATUS=" + line);
  last_status_ = std::move(line);
  last_status_at_ = now;
}

void ServiceNotifier::run() {
  using Clock = std::chrono::steady_clock;
  // Pings at half the interval, so that one late tick is no miss.
  const auto ping_every = watchdog_ ? std::chrono::duration_cast<Clock::duration>(*watchdog_ / 2)
                                    : Clock::duration::max();
  // The first ping is due at once. Without a watchdog the deadline is never reached, so *watchdog_
  // is not read.
  Clock::time_point next_ping = watchdog_ ? Clock::now() : Clock::time_point::max();
  Clock::time_point next_tick = Clock::now() + kTick;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, std::min(next_tick, next_ping), [&] { return stop_; })) return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      update_status(now);
      next_tick = now + kTick;
    }
    if (now >= next_ping) {
      // Stuck for a whole interval: the manager's deadline passes unpinged.
      if (probes_.progressing(*watchdog_)) send("WATCHDOG=1");
      // Advancing from the due time keeps the rhythm. After a long delay it restarts from now:
      // with pings every 15 s, one due at 15 but handled at 40 is followed by 55, not by a burst.
      next_ping += ping_every;
      if (next_ping <= now) next_ping = now + ping_every;
    }
  }
}

}  // namespace tervald
