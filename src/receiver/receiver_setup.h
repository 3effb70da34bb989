// The whole set-up of a receiver on an open port: detection, configuration
// for the port it is read through, proof that NAV-PVT then comes, and the
// speed of the line: finding a receiver that talks at another speed than
// the configured one, and moving a u-blox receiver to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "receiver/gps_port.h"
#include "receiver/ublox.h"

namespace tervald {

struct SetUpOutcome {
  DetectedReceiver receiver;
  bool ubx_mode = false;
  // NAV-PVT was shown not to come on this port, whatever was set: setting
  // the receiver up again would change nothing until it is replugged.
  bool no_nav_pvt = false;
  // The port the receiver is read through (CFG-PRT numbering) and its
  // settings, as the receiver answered a CFG-PRT poll; nullopt when it did not.
  std::optional<std::uint8_t> port_id;
  std::vector<std::uint8_t> port_settings;
};

// Detects and configures the receiver, with NAV-PVT on the port it is read
// through, and logs "running in UBX binary mode" or "running in NMEA
// fallback mode". In UBX mode it then waits up to 2 s for a NAV-PVT; without
// one it reads the output setting back, sets what the port lacks, waits
// again, and ends in NMEA fallback mode with one WARN naming the receiver,
// the setting and its value when NAV-PVT still does not come. Every chunk
// read goes to `tap`, from "running in ..." on to `capture_tap`: the
// receiver then sends what it was configured for. Errors are the port's,
// as in detect_receiver.
Result<SetUpOutcome> set_up_receiver(GpsPort& port, const ReadTap& tap = {},
                                     const ReadTap& capture_tap = {});

// The speeds a receiver is looked for at, in order.
inline constexpr std::uint32_t kHuntSpeeds[] = {4800,   9600,   19200,  38400, 57600,
                                                115200, 230400, 460800, 921600};

// Tries the other speeds of kHuntSpeeds in turn until a UBX frame or an NMEA
// line with a good checksum arrives; with `poll`, a MON-VER poll at each
// speed makes a u-blox receiver answer at once. Returns the speed found,
// with the port left at it, or nullopt with the port back at its speed.
// `stopped` ends the search early (nullopt). What is read is dropped.
Result<std::optional<std::uint32_t>> hunt_speed(GpsPort& port, bool poll,
                                                const std::function<bool()>& stopped);

// Moves a u-blox receiver on a UART, set up at the port's present speed,
// to `baud` (CFG-VALSET of the UART's rate, or CFG-PRT for an M8, sent last
// and alone) and the port with it. When nothing valid arrives at `baud`
// within 2 s, the port goes back to the old speed and one WARN names both.
// Returns the speed in use. Every chunk read goes to `tap`.
Result<std::uint32_t> move_receiver_speed(GpsPort& port, const SetUpOutcome& setup,
                                          std::uint32_t baud, const ReadTap& tap = {});

// Reads until a UBX frame or an NMEA line with a good checksum arrives
// (true), `timeout_ms` pass, or more than `max_noise_bytes` (0: no limit)
// arrive without one (false).
Result<bool> await_valid_data(GpsPort& port, int timeout_ms, std::size_t max_noise_bytes,
                              const ReadTap& tap = {});

}  // namespace tervald
