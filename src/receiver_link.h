// The serial port with the receiver behind it, kept open across unplugging:
// after a read error or hang-up the port is closed and the configured path
// tried again once a second (a /dev/serial/by-id link may then name a new
// device), opened exactly as at start-up, and the receiver detected and
// configured again unless NMEA-only was asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "gps_port.h"
#include "stop_flag.h"

namespace tervald {

class ReceiverLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes over `port`, opened at `path` and `baud`; `ubx_mode` is what its
  // start-up detection and configuration gave.
  ReceiverLink(GpsPort port, std::string path, std::uint32_t baud, bool nmea_only, bool ubx_mode,
               StopFlag& stop);

  // Reads once (up to 200 ms) into `buf`; returns the count, 0 for none. A
  // failed read loses the port: one WARN, no ERROR. While lost, waits at
  // most 200 ms per call and tries the path once a second; on success logs
  // INFO "receiver back after N s" and sets the receiver up again. Never
  // fails.
  std::size_t read(std::span<std::uint8_t> buf);

  // Detects and configures the receiver again on the open port (the
  // watchdog's call); a port error loses the port.
  void reconfigure();

  // Whether the receiver was configured for NAV-PVT, at the last set-up.
  bool ubx_mode() const { return ubx_mode_; }
  // Whether NAV-PVT is to be expected: the receiver was configured for it
  // since the port was last opened, even if a later attempt failed.
  bool expect_nav_pvt() const { return expect_nav_pvt_; }
  bool lost() const { return !port_.has_value(); }
  // True once after the port was reopened or the receiver set up again:
  // whatever the decoders held belongs to the old stream.
  bool take_restarted() { return std::exchange(restarted_, false); }

 private:
  void lose(const Error& error);
  void try_reopen();
  // Detection and configuration (or none, NMEA-only), with their log lines;
  // fails on a port error.
  Result<void> set_up();

  std::optional<GpsPort> port_;
  std::string path_;
  std::uint32_t baud_;
  bool nmea_only_;
  bool ubx_mode_;
  bool expect_nav_pvt_;
  StopFlag& stop_;
  bool restarted_ = false;
  Clock::time_point lost_at_{};
  Clock::time_point next_attempt_{};
};

}  // namespace tervald
