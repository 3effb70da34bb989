/*
 * Talks to a u-blox receiver over a GpsPort: polls MON-VER, derives the generation from the
 * protocol version in the reply and sends the settings for that generation. detect_and_configure
 * runs the whole path, with apply_valset serving M9 and M10 and single CFG messages serving M8.
 * Waits for an answer go through read_until, which shows each non-empty chunk to the tap before
 * await_frame parses it. Port failures come back as errors, while silence or a refusal is an
 * ordinary value.
 */
#include "receiver/ublox.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "gps/ubx.h"
#include "gps/ubx_cfg.h"

namespace tervald {
namespace {

// MON-VER reply: swVersion (30 bytes) and hwVersion (10 bytes), then 30-byte
// extension strings.
constexpr std::size_t kMonVerExtensionOffset = 40;
constexpr std::size_t kMonVerSlotSize = 30;
// 40 + 30 = 70 bytes: a reply without one whole extension slot cannot carry a protocol version.
constexpr std::size_t kMonVerMinPayload = kMonVerExtensionOffset + kMonVerSlotSize;
constexpr std::string_view kProtVerPrefix = "PROTVER=";
constexpr float kM9MinProtocol = 27.0F;
constexpr float kM10MinProtocol = 34.0F;

// Limits one read, not a frame: the parser keeps its state from chunk to chunk, so a frame may
// span several reads.
constexpr std::size_t kDetectReadSize = 512;

// CFG-NAV5: mask 0x0001 (dynamic model only), dynModel 7 (airborne < 2 g).
constexpr std::array<std::uint8_t, 36> kCfgNav5Payload = {0x01, 0x00, 0x07};
// CFG-RATE: measRate 100 ms, navRate 1, timeRef 1 (GPS time).
constexpr std::array<std::uint8_t, 6> kCfgRatePayload = {0x64, 0x00, 0x01, 0x00, 0x01, 0x00};
// CFG-MSG: NAV-PVT (0x01 0x07), rate 1 on USB (slot 3) and 0 on the others.
constexpr std::array<std::uint8_t, 8> kCfgMsgPayload = {0x01, 0x07, 0x00, 0x00,
                                                        0x00, 0x01, 0x00, 0x00};
// Airborne with less than 2 g, 10 Hz. An M9's frame sets NAV-PVT on USB only,
// as it always has; what a UART needs comes after it.
constexpr std::uint64_t kDynModelAirborne2g = 7;
// 100 ms between measurements is 10 Hz, the same value as the little-endian 0x64 0x00 in
// kCfgRatePayload.
constexpr std::uint64_t kMeasRateMs = 100;
constexpr std::array<gps::CfgValue, 3> kM9Values = {{
    {gps::cfg_key::kNavspgDynmodel, kDynModelAirborne2g},
    {gps::cfg_key::kRateMeas, kMeasRateMs},
    {gps::cfg_key::kMsgoutNavPvtUsb, 1},
}};
// An M10 or later: a solution per measurement, NAV-PVT on the UART and on USB;
// the keys of a port it lacks are found out and left out.
constexpr std::array<gps::CfgValue, 5> kM10Values = {{
    {gps::cfg_key::kNavspgDynmodel, kDynModelAirborne2g},
    {gps::cfg_key::kRateMeas, kMeasRateMs},
    {gps::cfg_key::kRateNav, 1},
    {gps::cfg_key::kMsgoutNavPvtUart1, 1},
    {gps::cfg_key::kMsgoutNavPvtUsb, 1},
}};

using Clock = std::chrono::steady_clock;

// Unicode White_Space, the set a receiver's text may be padded with.
bool is_white_space(char32_t c) {
  // These are code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes inside other
  // characters, so the text has to be decoded before this test.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` is valid UTF-8.
std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const Utf8Step first = decode_utf8(s, 0);
    if (!is_white_space(first.code_point)) break;
    s.remove_prefix(first.length);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte space
    // goes as a whole. U+00A0 is C2 A0: the step goes from A0 to C2, and both bytes are removed.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_utf8(s, start).code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A decimal number as a single-precision value: the whole text must read.
std::optional<float> parse_float(std::string_view text) {
  // from_chars takes no leading '+'; one is allowed, but not before a '-'.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-5" would read as -5, since from_chars accepts a leading '-'.
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  float value = 0.0F;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over makes the whole number invalid: "27.11x" gives nullopt, not 27.11.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One CFG message of the M8 sequence. The payload is only a view, so the array behind it must
// outlive the step; the constexpr arrays above do.
struct M8Step {
  std::span<const std::uint8_t> payload;
  std::uint8_t id;
  std::string_view ok_text;
  std::string_view fail_text;
};

}  // namespace

namespace {

// The text after `prefix` in the last extension slot that begins with it,
// NULs and white space trimmed; slots that are not UTF-8 are skipped.
std::optional<std::string_view> last_extension(std::span<const std::uint8_t> payload,
                                               std::string_view prefix) {
  std::optional<std::string_view> found;
  // Only whole slots are read. A payload of 100 bytes has slots at 40 and 70, one of 99 bytes only
  // the slot at 40, and one below 70 bytes has none, so a short payload needs no check of its own
  // here.
  for (std::size_t off = kMonVerExtensionOffset; off + kMonVerSlotSize <= payload.size();
       off += kMonVerSlotSize) {
    const auto slot = payload.subspan(off, kMonVerSlotSize);
    // A view into the payload, not a copy: the result is valid only as long as the payload is.
    std::string_view text(reinterpret_cast<const char*>(slot.data()), slot.size());
    if (!valid_utf8(text)) continue;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    text = trim_white_space(text);
    // The second trim drops space between the prefix and the value. A later match overwrites an
    // earlier one.
    if (text.starts_with(prefix)) found = trim_white_space(text.substr(prefix.size()));
  }
  return found;
}

}  // namespace

// Gives nullopt for a payload that is too short, for a missing PROTVER= and for a value that is
// not a number; detect_receiver treats the three alike.
std::optional<float> monver_protocol_version(std::span<const std::uint8_t> payload) {
  if (payload.size() < kMonVerMinPayload) return std::nullopt;
  const auto number = last_extension(payload, kProtVerPrefix);
  if (!number) return std::nullopt;
  return parse_float(*number);
}

// Returns an own copy, so it may outlive the payload. A missing extension gives an empty string,
// which the naming functions take as "not reported".
std::string monver_extension(std::span<const std::uint8_t> payload, std::string_view prefix) {
  return std::string(last_extension(payload, prefix).value_or(""));
}

std::string receiver_generation(const DetectedReceiver& receiver) {
  switch (receiver.type) {
    case ReceiverType::M8: return "M8";
    case ReceiverType::M9: return "M9";
    case ReceiverType::Unknown: return "receiver";
    // M10 stands for protocol 34 and everything above it, so the product has to be told apart
    // below.
    case ReceiverType::M10: break;
  }
  // The module names the product; without one the firmware line does (SPG 5
  // runs on M10, SPG 6 on F10, in variants such as "SPGL1L5 6.00", and HPG 2
  // on X20).
  const auto& mod = receiver.module;
  const std::string_view fw = receiver.firmware;
  const std::size_t space = fw.find(' ');
  const std::string_view family = fw.substr(0, space);
  // "SPGL1L5 6.00" splits into family "SPGL1L5" and version "6.00", which matches "SPG" with "6.".
  // Firmware text without a space leaves the version empty and matches nothing.
  const std::string_view version = space == std::string_view::npos ? "" : fw.substr(space + 1);
  const auto firmware_is = [&](std::string_view name, std::string_view major) {
    return family.starts_with(name) && version.starts_with(major);
  };
  // The order decides when module and firmware disagree: the first line that matches by either one
  // wins. The dot in "5." keeps a version such as "50.1" from matching.
  if (mod.find("M10") != std::string::npos || firmware_is("SPG", "5.")) return "u-blox M10";
  if (mod.find("F10") != std::string::npos || firmware_is("SPG", "6.")) return "u-blox F10";
  if (mod.find("X20") != std::string::npos || firmware_is("HPG", "2.")) return "u-blox X20";
  return "u-blox receiver";
}

std::string receiver_name(const DetectedReceiver& receiver) {
  if (receiver.type == ReceiverType::M10) {
    const std::string generation = receiver_generation(receiver);
    return receiver.module.empty() ? generation : generation + " (" + receiver.module + ")";
  }
  // Here the generation is a bare "M8", "M9" or "receiver" and needs the maker's name in front;
  // for M10 receiver_generation already includes it.
  return "u-blox " + (receiver.module.empty() ? receiver_generation(receiver) : receiver.module);
}

// Returns only after the flush, so a caller's timed wait for the answer starts once the frame has
// been written and flushed. The added context tells which of the two steps failed.
Result<void> send_frame(GpsPort& port, std::span<const std::uint8_t> frame) {
  if (auto written = port.write_all(frame); !written) {
    return std::move(written).error().context("serial port write failed");
  }
  if (auto flushed = port.flush(); !flushed) {
    return std::move(flushed).error().context("serial port flush failed");
  }
  return ok();
}

Result<bool> read_until(GpsPort& port, int timeout_ms, const ReadTap& tap,
                        const std::function<bool(std::span<const std::uint8_t>)>& done) {
  const auto start = Clock::now();
  std::array<std::uint8_t, kDetectReadSize> buf;
  // The time is checked only between reads, so a read under way can run past the timeout, and a
  // timeout of 0 reads nothing.
  while (Clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
    auto n = port.read_chunk(buf);
    if (!n) return std::move(n).error();
    const auto chunk = std::span<const std::uint8_t>(buf).first(*n);
    // The chunk points into `buf`, which the next read overwrites: a tap must copy what it wants
    // to keep. `done` is also called with an empty chunk.
    if (tap && *n > 0) tap(chunk);
    if (done(chunk)) return true;
  }
  return false;
}

Result<std::optional<gps::UbxFrame>> await_frame(GpsPort& port, const ReadTap& tap,
                                                 const std::function<bool(const gps::UbxFrame&)>& wanted,
                                                 int timeout_ms) {
  // The parser is new for each call, so a frame begun in one wait is not completed in the next.
  // Bytes behind the wanted frame in the same chunk reach the tap but are not parsed here.
  gps::UbxFrameParser parser;
  std::optional<gps::UbxFrame> found;
  const auto take = [&](std::optional<gps::UbxFrame>&& frame) {
    if (frame && wanted(*frame)) found = std::move(frame);
    return found.has_value();
  };
  auto done = read_until(port, timeout_ms, tap, [&](std::span<const std::uint8_t> chunk) {
    for (const std::uint8_t byte : chunk) {
      if (take(parser.push_byte(byte))) return true;
      // One byte can release several frames, so they are drained before the next byte is pushed;
      // otherwise the wanted one could be passed over.
      while (auto recovered = parser.take_recovered()) {
        if (take(std::move(recovered))) return true;
      }
    }
    return false;
  });
  if (!done) return std::move(done).error();
  // Still nullopt when the time ran out: a timeout is not an error.
  return found;
}

std::string format_protocol_version(float version) {
  // from_chars also reads the text "nan", so a reported version can end up here as NaN.
  if (std::isnan(version)) return "NaN";
  // Fixed notation without a precision is the shortest text that reads back
  // as the same value.
  std::array<char, 64> buf;
  // A version read from "27.11" prints as "27.11", not with the extra digits of its binary value.
  // Even 1e-45, with its 45 decimals, fits into the buffer.
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), version, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  return std::string(buf.data(), end);
}

// No reply in time and a reply without a readable version both give a default DetectedReceiver;
// only port failures are errors.
Result<DetectedReceiver> detect_receiver(GpsPort& port, const ReadTap& tap) {
  const auto poll = gps::build_frame(gps::kUbxClassMon, gps::kUbxIdMonVer, {});
  if (auto sent = send_frame(port, poll); !sent) return std::move(sent).error();
  auto reply = await_frame(port, tap, [](const gps::UbxFrame& f) {
    // The reply carries the same class and id as the poll; other frames the receiver sends
    // meanwhile are passed over.
    return f.cls == gps::kUbxClassMon && f.id == gps::kUbxIdMonVer;
  });
  if (!reply) return std::move(reply).error();
  if (!*reply) return DetectedReceiver{};
  const auto& payload = (*reply)->payload;
  const auto version = monver_protocol_version(payload);
  if (!version) return DetectedReceiver{};
  // The limits are inclusive and tested from the top: 34.0 is M10, 33.9 and 27.0 are M9, 26.9 is
  // M8.
  const ReceiverType type = *version >= kM10MinProtocol ? ReceiverType::M10
                            : *version >= kM9MinProtocol ? ReceiverType::M9
                                                         : ReceiverType::M8;
  return DetectedReceiver{type, *version, monver_extension(payload, "MOD="),
                          monver_extension(payload, "FWVER=")};
}

Result<Answer> send_and_await_answer(GpsPort& port, std::span<const std::uint8_t> frame,
                                     std::uint8_t id, const ReadTap& tap) {
  if (auto sent = send_frame(port, frame); !sent) return std::move(sent).error();
  auto ack = await_frame(port, tap, [id](const gps::UbxFrame& f) {
    // An answer names the class and id of the message it belongs to, so one for a different CFG
    // message does not end the wait. Both ACK and NAK pass this filter and are told apart below.
    return f.cls == gps::kUbxClassAck && f.payload.size() >= 2 && f.payload[0] == gps::kUbxClassCfg &&
           f.payload[1] == id;
  });
  if (!ack) return std::move(ack).error();
  if (!*ack) return Answer::None;
  return (*ack)->id == gps::kUbxIdAckAck ? Answer::Ack : Answer::Nak;
}

Result<bool> send_and_wait_ack(GpsPort& port, std::span<const std::uint8_t> frame,
                               std::uint8_t id, const ReadTap& tap) {
  auto answer = send_and_await_answer(port, frame, id, tap);
  if (!answer) return std::move(answer).error();
  // Refusal and silence both become false; use send_and_await_answer where the difference matters.
  return *answer == Answer::Ack;
}

namespace {

// One VALSET of `values`, then its halves on a refusal, into `out`.
Result<void> apply_valset_group(GpsPort& port, std::span<const gps::CfgValue> values,
                                const ReadTap& tap, ValsetOutcome& out) {
  const auto frame = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgValset,
                                      gps::valset_payload(values));
  auto answer = send_and_await_answer(port, frame, gps::kUbxIdCfgValset, tap);
  if (!answer) return std::move(answer).error();
  switch (*answer) {
    case Answer::Ack:
      for (const auto& v : values) out.accepted.push_back(v.key);
      return ok();
    case Answer::None:
      // Silence says nothing about the keys, so the group is not split, and the flag stops the
      // callers further up as well.
      out.unanswered = true;
      return ok();
    case Answer::Nak:
      break;
  }
  // The halving ends here: a larger group always splits into two non-empty parts, so a refusal is
  // narrowed down to single keys.
  if (values.size() == 1) {
    log::info(log::Target::Core, "  {} left out: the receiver does not know it",
              gps::key_name(values[0].key));
    out.refused.push_back(values[0].key);
    return ok();
  }
  // If only the UART1 key of the five kM10Values is unknown, 5 is refused, 2 accepted, 3 refused,
  // 1 accepted, 2 refused, then UART1 is refused alone and USB accepted: seven frames, four keys
  // set.
  const std::size_t half = values.size() / 2;
  if (auto first = apply_valset_group(port, values.first(half), tap, out); !first) return first;
  // The second half would probably just wait out another timeout, so it is not sent.
  if (out.unanswered) return ok();
  return apply_valset_group(port, values.subspan(half), tap, out);
}

}  // namespace

Result<ValsetOutcome> apply_valset(GpsPort& port, std::span<const gps::CfgValue> values,
                                   const ReadTap& tap) {
  ValsetOutcome out;
  // A port error discards the outcome collected so far, though the receiver may already have taken
  // some of the values.
  if (auto applied = apply_valset_group(port, values, tap, out); !applied) {
    return std::move(applied).error();
  }
  return out;
}

Result<bool> configure_receiver(GpsPort& port, const DetectedReceiver& receiver,
                                const ReadTap& tap) {
  using log::Target;
  const ReceiverType type = receiver.type;
  if (type == ReceiverType::M9 || type == ReceiverType::M10) {
    const std::string generation = receiver_generation(receiver);
    log::info(Target::Core, "configuring {}: Airborne <2g, 10Hz, NAV-PVT", generation);
    // The two arrays differ in length and so in type; the explicit span gives both branches a
    // common one.
    const std::span<const gps::CfgValue> values =
        type == ReceiverType::M9 ? std::span<const gps::CfgValue>(kM9Values) : kM10Values;
    auto applied = apply_valset(port, values, tap);
    if (!applied) return std::move(applied).error();
    // Accepted unless it stopped answering or knew none of the keys.
    const bool accepted = !applied->unanswered && !applied->accepted.empty();
    if (accepted) {
      log::info(Target::Core, "{} configuration accepted", generation);
    } else {
      log::warn(Target::Core, "{} configuration failed or timed out", generation);
    }
    return accepted;
  }
  // An unknown receiver is sent nothing.
  if (type != ReceiverType::M8) return false;

  log::info(Target::Core, "configuring M8: Airborne <2g, 10Hz, NAV-PVT");
  const M8Step steps[] = {
      {kCfgNav5Payload, gps::kUbxIdCfgNav5, "  dynModel = Airborne <2g: OK", "  dynModel config failed"},
      {kCfgRatePayload, gps::kUbxIdCfgRate, "  measRate = 10Hz: OK", "  measRate config failed"},
      {kCfgMsgPayload, gps::kUbxIdCfgMsg, "  NAV-PVT on USB: OK", "  NAV-PVT enable failed"},
  };
  // The steps run in order and the first one refused or unanswered ends the sequence; those
  // acknowledged before it are not undone.
  for (const auto& step : steps) {
    const auto frame = gps::build_frame(gps::kUbxClassCfg, step.id, step.payload);
    auto acked = send_and_wait_ack(port, frame, step.id, tap);
    // A port failure is passed on as an error, unlike a refusal, which is logged and returned as
    // false.
    if (!acked) return acked;
    if (!*acked) {
      log::warn(Target::Core, "{}", step.fail_text);
      return false;
    }
    log::info(Target::Core, "{}", step.ok_text);
  }
  return true;
}

Result<Configured> detect_and_configure(GpsPort& port, const ReadTap& tap) {
  using log::Target;
  log::info(Target::Core, "detecting receiver type...");
  auto detected = detect_receiver(port, tap);
  if (!detected) return std::move(detected).error();
  const std::string version = format_protocol_version(detected->protocol_version);
  switch (detected->type) {
    case ReceiverType::M9:
      log::info(Target::Core, "detected M9 (protocol {})", version);
      break;
    case ReceiverType::M8:
      log::info(Target::Core, "detected M8 (protocol {})", version);
      break;
    case ReceiverType::M10:
      if (detected->module.empty()) {
        log::info(Target::Core, "detected {} (protocol {})", receiver_generation(*detected), version);
      } else {
        log::info(Target::Core, "detected {} (protocol {}, {})", receiver_generation(*detected),
                  version, detected->module);
      }
      break;
    case ReceiverType::Unknown:
      log::warn(Target::Core, "could not detect receiver type");
      // Not an error: the caller gets the unknown receiver with `false`, and no configuration is
      // tried.
      return Configured{*detected, false};
  }
  auto accepted = configure_receiver(port, *detected, tap);
  if (!accepted) return std::move(accepted).error();
  // The detected receiver is returned even when the configuration was not accepted, so the caller
  // still knows what is connected.
  return Configured{*detected, *accepted};
}

}  // namespace tervald
