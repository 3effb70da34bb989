// The systemd notification protocol ($NOTIFY_SOCKET: one datagram per
// message on a Unix socket) and the one-line status the daemon reports
// through it. Needs no library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tervald {

// What the status line says; filled from the capture loop's and the
// writer's counters.
struct ServiceState {
  std::string mode;                               // "UBX", "NMEA", "NMEA fallback", "replay"
  std::optional<double> nav_pvt_hz;               // measured rate, UBX only
  std::string fix;                                // "3D fix", "GPS fix" ...; empty: none yet
  std::uint32_t sats = 0;                         // of the last fix
  std::optional<std::int64_t> receiver_silent_s;  // set when silent long enough to say
  std::uint64_t stored = 0;                       // fixes the database has taken in this run
  std::uint64_t backlog_fixes = 0;
  std::uint64_t backlog_bytes = 0;  // of those fixes, as the backlog's cap counts them
  std::optional<std::int64_t> outage_since_unix_s;  // when the database went away
  std::string database;                             // the server's name as configured
  bool database_up = false;
};

// The status line, e.g. "UBX 10 Hz, 3D fix, 14 sats; 12,345 stored; backlog
// 0; database 127.0.0.1 ok" or "...; backlog 1,234 fixes (0.4 MB) since
// 10:03:04 UTC; database 127.0.0.1 unreachable". Pure.
std::string status_line(const ServiceState& state);

// `n` with a comma between groups of three digits: "12,345".
std::string with_thousands(std::uint64_t n);

// The words for a fix's kind: NAV-PVT fixType when `ubx`, else GGA quality.
std::string fix_kind_text(bool ubx, std::uint32_t type);

// A datagram socket connected to the service manager.
class NotifySocket {
 public:
  // Connects to `address`: a path, or an abstract name written with a
  // leading '@'. Fails on an empty or over-long address or a refused socket.
  static Result<NotifySocket> connect(std::string_view address);
  // From $NOTIFY_SOCKET; nullopt when it is unset or empty (not under systemd).
  static Result<std::optional<NotifySocket>> from_environment();

  // Sends one message ("READY=1", "STATUS=...", several lines joined by '\n').
  Result<void> send(std::string_view message) const;

 private:
  explicit NotifySocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// $WATCHDOG_USEC when systemd asks this process for pings: set, positive,
// and $WATCHDOG_PID absent or this process's id.
std::optional<std::chrono::microseconds> watchdog_interval_from_environment();

}  // namespace tervald
