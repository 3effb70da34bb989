// Notices a receiver that falls silent, one that talks but has stopped
// sending NAV-PVT (a reset to its NMEA defaults), and one whose bytes never
// decode (a line at the wrong speed). Pure: the caller passes the monotonic
// time in; the lines are logged here.
#pragma once

#include <algorithm>
#include <chrono>

namespace tervald {

class ReceiverWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kNoNavPvt{3};
  static constexpr std::chrono::seconds kSilence{5};
  static constexpr std::chrono::seconds kReconfigureEvery{10};
  static constexpr std::chrono::seconds kNoise{3};
  // A gap between bytes longer than this is a pause, not the quiet between
  // two bursts: clearly longer than the period of a 1 Hz receiver.
  static constexpr std::chrono::seconds kPause{2};

  // Starts watching at `now`, as after the port was (re)opened or the
  // receiver configured.
  void restart(Clock::time_point now);
  // Bytes came at `now`. After a silence WARN, logs INFO "receiver data
  // again after N s".
  void bytes_arrived(Clock::time_point now);
  // A NAV-PVT frame came at `now`; a frame kept through a set-up may have
  // come before the last restart.
  void nav_pvt_arrived(Clock::time_point now) { last_nav_pvt_ = std::max(last_nav_pvt_, now); }
  // Bytes with nothing valid among them have been coming since `t` (read
  // while the receiver was set up), before the last restart.
  void noise_began(Clock::time_point t) { noise_since_ = std::min(noise_since_, t); }
  // A UBX frame or an NMEA line with a good checksum came at `now`.
  void valid_data_arrived(Clock::time_point now) { noise_since_ = std::max(noise_since_, now); }

  // Looks at the clocks at `now`. Logs one WARN when no byte has come for
  // 5 s. True (after one WARN) when `expect_nav_pvt` and bytes still come
  // but no NAV-PVT has for 3 s, at most once every 10 s: the receiver is to
  // be detected and configured again.
  bool reconfigure_due(Clock::time_point now, bool expect_nav_pvt);

  // True when bytes keep coming but nothing valid has decoded from them for
  // 3 s: the line's speed is not the receiver's. A silent line is not one.
  bool wrong_speed(Clock::time_point now) const;

 private:
  // Bytes still come: the last one within a pause.
  bool talking(Clock::time_point now) const { return now - last_byte_ < kPause; }

  Clock::time_point last_byte_{};
  // The last valid frame or line, or the start of the bytes after a pause.
  Clock::time_point noise_since_{};
  Clock::time_point last_nav_pvt_{};
  Clock::time_point last_reconfigure_{};
  bool reconfigured_once_ = false;
  bool silent_ = false;
};

}  // namespace tervald
