// One row per epoch: a receiver that sends both NAV-PVT and GGA for the same
// moment gets the NAV-PVT stored and the GGA dropped. Pure: the caller passes
// the times in.
#pragma once

#include <cstdint>
#include <optional>

namespace tervald {

// When a fix was made: the receiver's UTC time of day where it gave one, and
// the capture clock (monotonic, milliseconds) always.
struct EpochStamp {
  std::optional<std::int64_t> receiver_ms_of_day;  // 0 .. 86'400'999
  std::int64_t capture_ms = 0;
};

// Decides, in every mode alike, whether a GGA fix stands for an epoch that
// no NAV-PVT fix covers. Times of day are compared when both fixes have
// one, across midnight; otherwise the capture clock is.
class EpochSelector {
 public:
  // A GGA within this of an accepted NAV-PVT belongs to a covered epoch.
  static constexpr std::int64_t kWindowMs = 2000;

  // Notes a NAV-PVT fix handed on for storage.
  void accepted_nav_pvt(const EpochStamp& stamp) { last_nav_pvt_ = stamp; }

  // True when a GGA fix at `stamp` is to be stored: no NAV-PVT fix was
  // accepted within 2 s of it.
  bool admit_gga(const EpochStamp& stamp) const;

 private:
  std::optional<EpochStamp> last_nav_pvt_;
};

}  // namespace tervald
