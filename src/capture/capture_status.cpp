/*
 * Builds the Status row's text; a replay shows as SIM whatever the mode flag holds.
 */
#include "capture/capture_status.h"

#include "capture/fix_text.h"

namespace tervald {

std::string CaptureStatus::text(std::uint64_t kept) const {
  const std::string_view mode = replay_ ? "SIM" : (ubx_mode_ ? "UBX" : "NMEA");
  return status_text(mode, device_, plane_id_, kept);
}

}  // namespace tervald
