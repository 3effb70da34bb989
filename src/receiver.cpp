#include "receiver.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "gps/ubx.h"

namespace tervald {
namespace {

constexpr std::uint8_t kIdCfgNav5 = 0x24;
constexpr std::uint8_t kIdCfgRate = 0x08;
constexpr std::uint8_t kIdCfgMsg = 0x01;
constexpr std::uint8_t kIdCfgValset = 0x8A;

// MON-VER reply: swVersion (30 bytes) and hwVersion (10 bytes), then 30-byte
// extension strings.
constexpr std::size_t kMonVerExtensionOffset = 40;
constexpr std::size_t kMonVerSlotSize = 30;
constexpr std::size_t kMonVerMinPayload = kMonVerExtensionOffset + kMonVerSlotSize;
constexpr std::string_view kProtVerPrefix = "PROTVER=";
constexpr float kM9MinProtocol = 27.0F;

constexpr std::size_t kDetectReadSize = 512;
constexpr std::size_t kAckReadSize = 256;

// CFG-NAV5: mask 0x0001 (dynamic model only), dynModel 7 (airborne < 2 g).
constexpr std::array<std::uint8_t, 36> kCfgNav5Payload = {0x01, 0x00, 0x07};
// CFG-RATE: measRate 100 ms, navRate 1, timeRef 1 (GPS time).
constexpr std::array<std::uint8_t, 6> kCfgRatePayload = {0x64, 0x00, 0x01, 0x00, 0x01, 0x00};
// CFG-MSG: NAV-PVT (0x01 0x07), rate 1 on USB (slot 3) and 0 on the others.
constexpr std::array<std::uint8_t, 8> kCfgMsgPayload = {0x01, 0x07, 0x00, 0x00,
                                                        0x00, 0x01, 0x00, 0x00};
// CFG-VALSET version 0, layers RAM + BBR, then little-endian key ids with
// values: CFG-NAVSPG-DYNMODEL = 7, CFG-RATE-MEAS = 100, and
// CFG-MSGOUT-UBX_NAV_PVT_USB = 1.
constexpr std::array<std::uint8_t, 20> kCfgValsetPayload = {
    0x00, 0x03, 0x00, 0x00,              // version, layers, reserved
    0x21, 0x00, 0x11, 0x20, 0x07,        // 0x20110021 = 7
    0x01, 0x00, 0x21, 0x30, 0x64, 0x00,  // 0x30210001 = 100
    0x09, 0x00, 0x91, 0x20, 0x01};       // 0x20910009 = 1

using Clock = std::chrono::steady_clock;

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t extra = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds for the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Unicode White_Space, the set a receiver's text may be padded with.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `s[i]` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A decimal number as a single-precision value: the whole text must read.
std::optional<float> parse_float(std::string_view text) {
  // from_chars takes no leading '+'; one is allowed, but not before a '-'.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  float value = 0.0F;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Writes `frame` and flushes, with the contexts the callers' errors carry.
Result<void> send_frame(GpsPort& port, std::span<const std::uint8_t> frame) {
  if (auto written = port.write_all(frame); !written) {
    return std::move(written).error().context("serial port write failed");
  }
  if (auto flushed = port.flush(); !flushed) {
    return std::move(flushed).error().context("serial port flush failed");
  }
  return ok();
}

// Reads `read_size` bytes at a time into a fresh frame parser until a frame
// satisfies `wanted` or 2000 ms have passed since the call (made right after
// the flush). The clock is checked between reads only, so the wait can
// overrun by one read time-out. Every chunk goes whole to `tap`, the part
// after a wanted frame too.
template <typename Wanted>
Result<std::optional<gps::UbxFrame>> await_frame(GpsPort& port, std::size_t read_size,
                                                 const ReadTap& tap, Wanted wanted) {
  const auto start = Clock::now();
  gps::UbxFrameParser parser;
  std::array<std::uint8_t, kDetectReadSize> buf;
  const std::span<std::uint8_t> chunk(buf.data(), std::min(read_size, buf.size()));
  while (Clock::now() - start < std::chrono::milliseconds(kReceiverReplyTimeoutMs)) {
    auto n = port.read_chunk(chunk);
    if (!n) return std::move(n).error();
    if (tap && *n > 0) tap(chunk.first(*n));
    for (std::size_t i = 0; i < *n; ++i) {
      auto frame = parser.push_byte(chunk[i]);
      if (frame && wanted(*frame)) return std::optional<gps::UbxFrame>(std::move(*frame));
      while (auto recovered = parser.take_recovered()) {
        if (wanted(*recovered)) return std::optional<gps::UbxFrame>(std::move(*recovered));
      }
    }
  }
  return std::optional<gps::UbxFrame>();
}

struct M8Step {
  std::span<const std::uint8_t> payload;
  std::uint8_t id;
  std::string_view ok_text;
  std::string_view fail_text;
};

}  // namespace

std::optional<float> monver_protocol_version(std::span<const std::uint8_t> payload) {
  if (payload.size() < kMonVerMinPayload) return std::nullopt;
  std::optional<std::string_view> last_number;
  for (std::size_t off = kMonVerExtensionOffset; off + kMonVerSlotSize <= payload.size();
       off += kMonVerSlotSize) {
    const auto slot = payload.subspan(off, kMonVerSlotSize);
    if (!valid_utf8(slot)) continue;
    std::string_view text(reinterpret_cast<const char*>(slot.data()), slot.size());
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    text = trim_white_space(text);
    if (text.starts_with(kProtVerPrefix)) {
      last_number = trim_white_space(text.substr(kProtVerPrefix.size()));
    }
  }
  if (!last_number) return std::nullopt;
  return parse_float(*last_number);
}

std::string format_protocol_version(float version) {
  if (std::isnan(version)) return "NaN";
  // Fixed notation without a precision is the shortest text that reads back
  // as the same value.
  std::array<char, 64> buf;
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), version, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  return std::string(buf.data(), end);
}

Result<DetectedReceiver> detect_receiver(GpsPort& port, const ReadTap& tap) {
  const auto poll = gps::build_frame(gps::kUbxClassMon, gps::kUbxIdMonVer, {});
  if (auto sent = send_frame(port, poll); !sent) return std::move(sent).error();
  auto reply = await_frame(port, kDetectReadSize, tap, [](const gps::UbxFrame& f) {
    return f.cls == gps::kUbxClassMon && f.id == gps::kUbxIdMonVer;
  });
  if (!reply) return std::move(reply).error();
  if (!*reply) return DetectedReceiver{};
  const auto version = monver_protocol_version((*reply)->payload);
  if (!version) return DetectedReceiver{};
  return DetectedReceiver{*version >= kM9MinProtocol ? ReceiverType::M9 : ReceiverType::M8,
                          *version};
}

Result<bool> send_and_wait_ack(GpsPort& port, std::span<const std::uint8_t> frame,
                               std::uint8_t id, const ReadTap& tap) {
  if (auto sent = send_frame(port, frame); !sent) return std::move(sent).error();
  auto ack = await_frame(port, kAckReadSize, tap, [id](const gps::UbxFrame& f) {
    return f.cls == gps::kUbxClassAck && f.payload.size() >= 2 && f.payload[0] == gps::kUbxClassCfg &&
           f.payload[1] == id;
  });
  if (!ack) return std::move(ack).error();
  return *ack && (*ack)->id == gps::kUbxIdAckAck;
}

Result<bool> configure_receiver(GpsPort& port, ReceiverType type, const ReadTap& tap) {
  using log::Target;
  if (type == ReceiverType::M9) {
    log::info(Target::Core, "configuring M9: Airborne <2g, 10Hz, NAV-PVT");
    const auto frame = gps::build_frame(gps::kUbxClassCfg, kIdCfgValset, kCfgValsetPayload);
    auto acked = send_and_wait_ack(port, frame, kIdCfgValset, tap);
    if (!acked) return acked;
    if (*acked) {
      log::info(Target::Core, "M9 configuration accepted");
    } else {
      log::warn(Target::Core, "M9 configuration failed or timed out");
    }
    return acked;
  }
  if (type != ReceiverType::M8) return false;

  log::info(Target::Core, "configuring M8: Airborne <2g, 10Hz, NAV-PVT");
  const M8Step steps[] = {
      {kCfgNav5Payload, kIdCfgNav5, "  dynModel = Airborne <2g: OK", "  dynModel config failed"},
      {kCfgRatePayload, kIdCfgRate, "  measRate = 10Hz: OK", "  measRate config failed"},
      {kCfgMsgPayload, kIdCfgMsg, "  NAV-PVT on USB: OK", "  NAV-PVT enable failed"},
  };
  for (const auto& step : steps) {
    const auto frame = gps::build_frame(gps::kUbxClassCfg, step.id, step.payload);
    auto acked = send_and_wait_ack(port, frame, step.id, tap);
    if (!acked) return acked;
    if (!*acked) {
      log::warn(Target::Core, "{}", step.fail_text);
      return false;
    }
    log::info(Target::Core, "{}", step.ok_text);
  }
  return true;
}

Result<bool> detect_and_configure(GpsPort& port, const ReadTap& tap) {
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
    case ReceiverType::Unknown:
      log::warn(Target::Core, "could not detect receiver type");
      return false;
  }
  return configure_receiver(port, detected->type, tap);
}

}  // namespace tervald
