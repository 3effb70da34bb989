// Start-up checks of a loaded configuration: values that every later write
// would fail on, and the care the password asks of the file and the process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tervald {

// The Status table's PlaneID column and status column, in characters.
inline constexpr std::size_t kPlaneIdMaxChars = 10;
inline constexpr std::size_t kStatusTextMaxChars = 255;

// Fails when `config` cannot be honoured: a PlaneID that is empty or longer
// than kPlaneIdMaxChars characters, or a `status_device` (gpsdevice, or the
// --sim path) too long for the status text to fit its column.
Result<void> check_config(const Config& config, std::string_view status_device);

// True when every user may read the file at `path`; false when it cannot be
// examined.
bool readable_by_everyone(const std::string& path);

// Keeps the password out of core dumps and away from other processes of the
// same user (no ptrace, no /proc/PID/mem). Fails with the system's error.
Result<void> make_undumpable();

}  // namespace tervald
