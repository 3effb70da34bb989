// Receiver detection (UBX MON-VER) and configuration (CFG messages) of a
// u-blox M8 or M9 for airborne use with NAV-PVT output at 10 Hz.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "gps_port.h"

namespace tervald {

enum class ReceiverType { M8, M9, Unknown };

struct DetectedReceiver {
  ReceiverType type = ReceiverType::Unknown;
  float protocol_version = 0.0F;  // meaningful for M8 and M9 only
};

// How long each reply is awaited after the flush, on the monotonic clock.
inline constexpr int kReceiverReplyTimeoutMs = 2000;

// Given every chunk detection and configuration read, replies included, in
// order: a receiver set up again in flight goes on sending its fixes.
using ReadTap = std::function<void(std::span<const std::uint8_t>)>;

// The protocol version in a MON-VER reply payload: the number after
// "PROTVER=" in the last extension slot (30 bytes from offset 40 on) that
// begins with it, after NUL and white-space trimming; slots that are not
// UTF-8 are skipped. nullopt for a payload under 70 bytes, no such slot, or a
// last such slot whose number does not read.
std::optional<float> monver_protocol_version(std::span<const std::uint8_t> payload);

// The shortest decimal text that reads back as the same float, without an
// exponent and without a fraction for whole numbers: 18 -> "18", 32.01 ->
// "32.01".
std::string format_protocol_version(float version);

// Polls MON-VER and waits up to 2000 ms for the reply: M9 for protocol 27 or
// more, M8 below, Unknown without a reply or a readable version. Errors carry
// "serial port write failed", "serial port flush failed" or "serial port read
// failed".
Result<DetectedReceiver> detect_receiver(GpsPort& port, const ReadTap& tap = {});

// Sends one CFG `frame` (class 0x06, message id `id`) and waits up to 2000 ms
// for its acknowledgement: true for ACK-ACK, false for ACK-NAK or no answer.
// Other frames and NMEA text that arrive meanwhile go only to `tap`.
// Errors as detect_receiver.
Result<bool> send_and_wait_ack(GpsPort& port, std::span<const std::uint8_t> frame, std::uint8_t id,
                               const ReadTap& tap = {});

// Configures an M8 (CFG-NAV5, CFG-RATE, CFG-MSG, stopping at the first
// refusal) or an M9 (one CFG-VALSET), logging each step. True when the
// receiver accepted all of it. `type` must be M8 or M9 (Unknown: false,
// nothing sent).
Result<bool> configure_receiver(GpsPort& port, ReceiverType type, const ReadTap& tap = {});

// The start-up sequence: logs "detecting receiver type...", detects, logs the
// result and configures an M8 or M9. Returns whether UBX binary mode is on.
Result<bool> detect_and_configure(GpsPort& port, const ReadTap& tap = {});

}  // namespace tervald
