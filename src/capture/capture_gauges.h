// What the capture loop has done, as counters and last values that other
// threads (the service notifier, the metrics file) read without a lock. The
// capture thread is the only writer; every field is a relaxed atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "gps/fix_check.h"

namespace tervald {

struct CaptureGauges {
  using Clock = std::chrono::steady_clock;

  // Nanoseconds on the steady clock, the unit of every *_ns field here.
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  // A turn of the loop: it is not stuck in a read or a set-up.
  void beat() { loop_at_ns.store(now_ns(), std::memory_order_relaxed); }

  // A fix handed to the writer: `type` is NAV-PVT fixType when `ubx`, else
  // GGA quality.
  void fix_stored(bool ubx, std::uint32_t type, std::uint32_t sats, std::int64_t captured_us) {
    constexpr auto r = std::memory_order_relaxed;
    (ubx ? ubx_fixes : nmea_fixes).fetch_add(1, r);
    last_fix_ubx.store(ubx, r);
    last_fix_type.store(type, r);
    last_fix_sats.store(sats, r);
    last_fix_unix_us.store(captured_us, r);
  }

  // A fix with impossible values, not stored.
  void fix_rejected(gps::FixFault fault) {
    rejected[static_cast<std::size_t>(fault)].fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<std::int64_t> loop_at_ns{now_ns()};
  // The last byte from the receiver, or the start of the loop.
  std::atomic<std::int64_t> bytes_at_ns{now_ns()};
  // Fixes handed to the writer, by the message they came from.
  std::atomic<std::uint64_t> ubx_fixes{0};
  std::atomic<std::uint64_t> nmea_fixes{0};
  // Fixes with impossible values, not stored, by gps::FixFault.
  std::array<std::atomic<std::uint64_t>, gps::kFixFaults> rejected{};
  std::atomic<std::uint64_t> ntp_samples{0};
  // Detections and configurations of the receiver, the first one included.
  std::atomic<std::uint64_t> set_ups{0};
  // The last fix: NAV-PVT fixType (ubx) or GGA quality, satellites used,
  // and its capture time in microseconds since 1970 (0: none yet).
  std::atomic<bool> last_fix_ubx{false};
  std::atomic<std::uint32_t> last_fix_type{0};
  std::atomic<std::uint32_t> last_fix_sats{0};
  std::atomic<std::int64_t> last_fix_unix_us{0};
  // Terrain tiles held, and tiles looked up that have no readable file.
  std::atomic<std::uint64_t> terrain_tiles{0};
  std::atomic<std::uint64_t> terrain_tiles_missing{0};
  // NAV-PVT solutions per second as last measured, in millihertz (0: unknown).
  std::atomic<std::uint32_t> nav_pvt_mhz{0};
};

}  // namespace tervald
