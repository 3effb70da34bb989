// Keeps the service manager told while the daemon runs: READY=1 at the
// start, the status line when it changes (at most once a second), watchdog
// pings while the capture loop and the writer make progress, STOPPING=1 at
// the end. A thread of its own; outside systemd it does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/service_notify.h"

namespace tervald {

class ServiceNotifier {
 public:
  struct Probes {
    // The daemon's state now; outage_since_unix_s is the notifier's to fill.
    std::function<ServiceState()> state;
    // True while neither the capture loop nor the writer has been stuck in
    // one step for longer than `limit`. An outage is no such step.
    std::function<bool(std::chrono::nanoseconds limit)> progressing;
  };

  // Sends READY=1 and starts the thread, when $NOTIFY_SOCKET names a
  // socket; one WARN when that socket cannot be used.
  explicit ServiceNotifier(Probes probes);
  // stopping(), when not called before.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends STOPPING=1 and ends the thread. Idempotent.
  void stopping();

 private:
  void run();
  // Sends the status line when it changed and a second has passed.
  void update_status(std::chrono::steady_clock::time_point now);
  void send(std::string_view message);

  Probes probes_;
  std::optional<NotifySocket> socket_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::string last_status_;
  std::optional<std::chrono::steady_clock::time_point> last_status_at_;
  std::optional<std::int64_t> outage_since_unix_s_;
  bool send_failed_ = false;  // said once

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tervald
