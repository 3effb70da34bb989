// What the Status row says about the capture. The writer's thread reads it
// while the capture's thread changes the mode, so neither calls the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "capture/capture_gauges.h"

namespace tervald {

class CaptureStatus {
 public:
  // `device` is what the bytes are read from: the port's path, or the
  // replayed file's for a replay.
  CaptureStatus(std::string device, std::string plane_id, bool replay)
      : device_(std::move(device)), plane_id_(std::move(plane_id)), replay_(replay) {}

  // The receiver was (or was not) configured for NAV-PVT at its last set-up.
  void set_ubx_mode(bool on) { ubx_mode_ = on; }

  bool ubx_mode() const { return ubx_mode_; }
  bool replay() const { return replay_; }

  // The Status row's text for `kept` fixes.
  std::string text(std::uint64_t kept) const;

  // Counters of the capture and its source, for the service manager and the
  // metrics file.
  CaptureGauges gauges;

 private:
  const std::string device_;
  const std::string plane_id_;
  const bool replay_;
  std::atomic<bool> ubx_mode_ = false;
};

}  // namespace tervald
