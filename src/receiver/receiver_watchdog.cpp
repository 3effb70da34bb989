/*
 * Keeps times for the last byte, the last NAV-PVT and the last valid data, and turns them into two
 * answers: configure the receiver again, or the line speed is wrong. Both answers need a byte
 * within the last kPause, so a silent line triggers neither. bytes_arrived measures the gap first
 * and stores the new byte time last.
 */
#include "receiver/receiver_watchdog.h"

#include "base/log.h"

namespace tervald {

using log::Target;

void ReceiverWatchdog::restart(Clock::time_point now) {
  last_byte_ = now;
  last_nav_pvt_ = now;
  noise_since_ = now;
  silent_ = false;
}

void ReceiverWatchdog::bytes_arrived(Clock::time_point now) {
  // Time without any byte is not time without NAV-PVT: after a pause the
  // next frame may well be a chunk away. Nor is it time with noise.
  if (now - last_byte_ >= kPause) {
    last_nav_pvt_ = std::max(last_nav_pvt_, now);
    noise_since_ = std::max(noise_since_, now);
  }
  if (silent_) {
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(now - last_byte_);
    log::info(Target::Core, "receiver data again after {} s", gap.count());
    silent_ = false;
  }
  last_byte_ = now;
}

bool ReceiverWatchdog::reconfigure_due(Clock::time_point now, bool expect_nav_pvt) {
  if (!silent_ && now - last_byte_ >= kSilence) {
    log::warn(Target::Core, "no data from the receiver for {} s", kSilence.count());
    silent_ = true;
  }
  if (!expect_nav_pvt || !talking(now) || now - last_nav_pvt_ < kNoNavPvt) return false;
  // The flag lets the first request through at once. restart() leaves this limit running, so a
  // set-up that did not help is not repeated within 10 s.
  if (reconfigured_once_ && now - last_reconfigure_ < kReconfigureEvery) return false;
  log::warn(Target::Core, "no NAV-PVT from the receiver for {} s: detecting and configuring it again",
            std::chrono::duration_cast<std::chrono::seconds>(now - last_nav_pvt_).count());
  reconfigured_once_ = true;
  last_reconfigure_ = now;
  return true;
}

bool ReceiverWatchdog::wrong_speed(Clock::time_point now) const {
  return talking(now) && now - noise_since_ >= kNoise;
}

}  // namespace tervald
