// The serial port with the receiver behind it, kept open across unplugging:
// after a read error or hang-up the port is closed and the configured path
// tried again once a second (a /dev/serial/by-id link may then name a new
// device), opened exactly as at start-up, and the receiver detected and
// configured again unless NMEA-only was asked for. What the receiver sends
// while it is set up again is kept and read out first, so that no fix of
// the flight is lost to it. A receiver that talks at another speed than the
// configured one is looked for at the common speeds, and a u-blox receiver
// found so is moved to the configured speed; the speed that works is the
// one the port is reopened at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "receiver/gps_port.h"
#include "receiver/ublox.h"
#include "receiver/receiver_setup.h"
#include "base/stop_flag.h"

namespace tervald {

class ReceiverLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes over `port`, opened at `path` and `baud`.
  ReceiverLink(GpsPort port, std::string path, std::uint32_t baud, bool nmea_only, StopFlag& stop);

  // The set-up at start-up: detection, configuration and proof, or none
  // with NMEA-only, with their log lines. What detection and configuration
  // read is dropped; what comes once the mode is known is kept for the
  // capture. A port error ends the run: it is returned.
  Result<void> start();

  struct Chunk {
    std::size_t bytes = 0;
    // For bytes read while the receiver was being set up: when they came.
    std::optional<std::chrono::steady_clock::time_point> held_at;
    std::int64_t held_realtime_us = 0;
  };

  // Bytes kept from a set-up again first, in order; then reads once (up to
  // 200 ms) into `buf`. A count of 0 is none. A failed read loses the port:
  // one WARN, no ERROR. While lost, waits at most 200 ms per call and tries
  // the path once a second; on success logs INFO "receiver back after N s"
  // and sets the receiver up again. Never fails.
  Chunk read(std::span<std::uint8_t> buf);

  // Detects and configures the receiver again on the open port (the
  // watchdog's call); a port error loses the port.
  void reconfigure();

  // Bytes come but nothing valid decodes from them (the watchdog's call):
  // unless the device is the receiver's USB port, looks for the receiver's
  // speed, sets it up there and moves a u-blox receiver to the configured
  // speed, with their log lines. After a search that found nothing, the
  // next is made no sooner than a minute later. A port error loses the port.
  // Returns whether it searched.
  bool hunt_speed();

  // Whether the receiver was configured for NAV-PVT, at the last set-up.
  bool ubx_mode() const { return ubx_mode_; }
  // Whether NAV-PVT is to be expected: the receiver was configured for it
  // since the port was last opened, even if a later attempt failed.
  bool expect_nav_pvt() const { return expect_nav_pvt_; }
  bool lost() const { return !port_.has_value(); }
  // What the last set-up found.
  const DetectedReceiver& receiver() const { return receiver_; }
  // When the last set-up began, if all it read was bytes from which
  // nothing valid decoded: the line may run at the wrong speed since then.
  std::optional<Clock::time_point> noise_since() const { return noise_since_; }
  // Whether bytes kept from a set-up wait to be read.
  bool holding() const { return !held_.empty(); }

  enum class SetUp { None, SameStream, NewStream };
  // Once after the receiver was set up again: NewStream when the port was
  // reopened, so whatever the decoders held belongs to the old stream;
  // SameStream when it was set up on the open port, whose bytes went on
  // without a gap.
  SetUp take_set_up() { return std::exchange(set_up_, SetUp::None); }

 private:
  void lose(const Error& error);
  void try_reopen();
  // Detection and configuration (or none, NMEA-only), with their log lines;
  // fails on a port error.
  Result<void> set_up(SetUp kind);
  // The set-up proper: the whole set-up, or none with NMEA-only.
  Result<void> run_set_up(const ReadTap& tap, const ReadTap& capture_tap);
  Chunk take_held(std::span<std::uint8_t> buf);
  // Keeps a chunk read during a set-up, with when it came.
  void hold(std::span<const std::uint8_t> bytes);

  // A chunk the receiver sent while it was being set up, and when it was read.
  struct HeldChunk {
    std::vector<std::uint8_t> bytes;
    Clock::time_point at;
    std::int64_t realtime_us = 0;  // system clock, microseconds since 1970
  };

  std::optional<GpsPort> port_;
  std::string path_;
  std::uint32_t baud_;
  // The speed the receiver was last found to talk at: the reopen's.
  std::uint32_t speed_;
  bool nmea_only_;
  bool ubx_mode_ = false;
  bool expect_nav_pvt_ = false;
  DetectedReceiver receiver_;
  SetUpOutcome last_set_up_;
  Clock::time_point next_hunt_{};
  std::optional<Clock::time_point> noise_since_;
  StopFlag& stop_;
  std::deque<HeldChunk> held_;
  SetUp set_up_ = SetUp::None;
  Clock::time_point lost_at_{};
  Clock::time_point next_attempt_{};
};

}  // namespace tervald
