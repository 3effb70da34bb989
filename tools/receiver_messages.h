// The receiver's output for one solution: the UBX NAV-PVT payload and the
// NMEA sentences of a whole-second epoch, as a u-blox M8 writes them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver_model.h"

namespace tervald::sim::detail {

inline constexpr std::size_t kNavPvtPayloadBytes = 92;

// The complete 92-byte NAV-PVT payload (little-endian, published offsets).
std::array<std::uint8_t, kNavPvtPayloadBytes> nav_pvt_payload(const Solution& s);

// RMC, VTG, GGA, GSA, GSV and GLL for the solution, each line ending in
// CR LF. RMC comes first, as on the receiver.
std::string nmea_epoch(const Solution& s, const std::vector<Satellite>& sky);

// The GGA altitude field of the solution ("421.5"); empty without a fix.
std::string gga_altitude_text(const Solution& s);

// The degrees an NMEA reader gets back from a coordinate sent in 1e-7
// degree: the text carries minutes to 1e-5. `degree_digits` is 2 for a
// latitude, 3 for a longitude.
double nmea_sent_degrees(std::int32_t e7, int degree_digits);

}  // namespace tervald::sim::detail
