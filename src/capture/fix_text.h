// Texts the capture loop writes: coordinates in fix log lines, status text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tervald {

// Latitude and longitude in degrees as "N 47° 22.62" and "E 8° 32.50":
// degrees, minutes and hundredths of a minute from whole seconds of arc.
std::pair<std::string, std::string> format_coordinate_pair(double lat, double lon);

// "[GPS] mode:{}, device:{}, receiver:{}, fixes:{}".
std::string status_text(std::string_view mode, std::string_view device,
                        std::string_view receiver, std::uint64_t fixes);

}  // namespace tervald
