// Receiver detection (UBX MON-VER) and configuration (CFG messages) of a
// u-blox receiver for airborne use with NAV-PVT output at 10 Hz: an M8 (and
// older) through the legacy messages, an M9 or F9 through the configuration
// interface the way it has always been, and an M10, F10 or later, which knows
// nothing else, through the configuration interface with the keys it has.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gps/ubx.h"
#include "gps/ubx_cfg.h"
#include "receiver/gps_port.h"

namespace tervald {

// By protocol version: M8 below 27 (legacy messages only), M9 from 27 (both
// interfaces: M9, F9), M10 from 34 (configuration interface only: M10, F10,
// X20).
enum class ReceiverType { M8, M9, M10, Unknown };

struct DetectedReceiver {
  ReceiverType type = ReceiverType::Unknown;
  float protocol_version = 0.0F;  // meaningful unless Unknown
  std::string module;    // "MOD=" of MON-VER ("MAX-M10S"), empty when absent
  std::string firmware;  // "FWVER=" of MON-VER ("SPG 5.10"), empty when absent
};

// The product as a log line names it: "u-blox M10", "u-blox F10", "u-blox
// X20" from the module or firmware of a configuration-only receiver, "u-blox
// receiver" when neither tells; "M8" and "M9" for the older classes.
std::string receiver_generation(const DetectedReceiver& receiver);
// The receiver as a warning names it: "u-blox ZED-F9P", "u-blox M10 (MAX-M10S)".
std::string receiver_name(const DetectedReceiver& receiver);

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
// The text after `prefix` ("MOD=", "FWVER=") in the last extension slot that
// begins with it, trimmed as above; empty when there is none.
std::string monver_extension(std::span<const std::uint8_t> payload, std::string_view prefix);

// The shortest decimal text that reads back as the same float, without an
// exponent and without a fraction for whole numbers: 18 -> "18", 32.01 ->
// "32.01".
std::string format_protocol_version(float version);

// Polls MON-VER and waits up to 2000 ms for the reply: M10 for protocol 34 or
// more, M9 from 27, M8 below, Unknown without a reply or a readable version.
// Errors carry
// "serial port write failed", "serial port flush failed" or "serial port read
// failed".
Result<DetectedReceiver> detect_receiver(GpsPort& port, const ReadTap& tap = {});

// Sends one CFG `frame` (class 0x06, message id `id`) and waits up to 2000 ms
// for its acknowledgement: true for ACK-ACK, false for ACK-NAK or no answer.
// Other frames and NMEA text that arrive meanwhile go only to `tap`.
// Errors as detect_receiver.
Result<bool> send_and_wait_ack(GpsPort& port, std::span<const std::uint8_t> frame, std::uint8_t id,
                               const ReadTap& tap = {});

enum class Answer { Ack, Nak, None };
// As send_and_wait_ack, telling a refusal from no answer.
Result<Answer> send_and_await_answer(GpsPort& port, std::span<const std::uint8_t> frame,
                                     std::uint8_t id, const ReadTap& tap = {});

// Writes `frame` and flushes; errors carry "serial port write failed" or
// "serial port flush failed".
Result<void> send_frame(GpsPort& port, std::span<const std::uint8_t> frame);

// Reads chunks, each first to `tap`, then to `done`, until `done` says so
// (true) or `timeout_ms` have passed since the call (false). The clock is
// checked between reads only, so a wait can overrun by one read time-out.
// Errors as detect_receiver.
Result<bool> read_until(GpsPort& port, int timeout_ms, const ReadTap& tap,
                        const std::function<bool(std::span<const std::uint8_t>)>& done);

// Reads into a fresh frame finder until a frame satisfies `wanted` or
// `timeout_ms` have passed since the call; every chunk read goes to `tap`.
// nullopt on time-out. Errors as detect_receiver.
Result<std::optional<gps::UbxFrame>> await_frame(GpsPort& port, const ReadTap& tap,
                                                 const std::function<bool(const gps::UbxFrame&)>& wanted,
                                                 int timeout_ms = kReceiverReplyTimeoutMs);

// Sends CFG-VALSET `values` and, when the receiver refuses the whole frame,
// the halves again and again down to single keys, to find the keys it does
// not know; each such key is logged ("  KEY left out: the receiver does not
// know it") and left out. Stops at the first frame left unanswered.
struct ValsetOutcome {
  std::vector<std::uint32_t> accepted;
  std::vector<std::uint32_t> refused;
  bool unanswered = false;
  bool all_accepted() const { return !unanswered && refused.empty(); }
};
Result<ValsetOutcome> apply_valset(GpsPort& port, std::span<const gps::CfgValue> values,
                                   const ReadTap& tap = {});

// Configures an M8 (CFG-NAV5, CFG-RATE, CFG-MSG, stopping at the first
// refusal), an M9 (one CFG-VALSET) or an M10 (one CFG-VALSET with the rate of
// solutions and NAV-PVT on UART1 and USB, whichever it has), logging each
// step. True when the receiver accepted the configuration. Unknown: false,
// nothing sent.
Result<bool> configure_receiver(GpsPort& port, const DetectedReceiver& receiver,
                                const ReadTap& tap = {});

struct Configured {
  DetectedReceiver receiver;
  bool accepted = false;  // the configuration was accepted
};

// Logs "detecting receiver type...", detects, logs the result and configures
// a known receiver.
Result<Configured> detect_and_configure(GpsPort& port, const ReadTap& tap = {});

}  // namespace tervald
