// UBX framing: building frames to send and finding frames in a received byte
// stream, one byte at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tervald::gps {

// Message classes and ids that receiver set-up sends or waits for.
inline constexpr std::uint8_t kUbxClassAck = 0x05;
inline constexpr std::uint8_t kUbxIdAckNak = 0x00;
inline constexpr std::uint8_t kUbxIdAckAck = 0x01;
inline constexpr std::uint8_t kUbxClassCfg = 0x06;
inline constexpr std::uint8_t kUbxClassMon = 0x0A;
inline constexpr std::uint8_t kUbxIdMonVer = 0x04;

// Declared payload lengths above this are refused.
inline constexpr std::size_t kUbxMaxPayload = 8192;

struct UbxFrame {
  std::uint8_t cls = 0;
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;
};

// A complete frame: sync chars, class, id, little-endian length, payload and
// the 8-bit Fletcher checksum over class..payload.
std::vector<std::uint8_t> build_frame(std::uint8_t cls, std::uint8_t id,
                                      std::span<const std::uint8_t> payload);

// Byte-at-a-time frame finder. Never fails; rejected frames are logged under
// tervald_ng::gps::ubx and skipped, and the search goes on with the next
// byte without looking back, except that a repeated 0xB5 while waiting for
// 0x62 counts as a new first sync byte.
class UbxFrameParser {
 public:
  // Returns a frame when `byte` completes one whose checksum matches.
  std::optional<UbxFrame> push_byte(std::uint8_t byte) {
    // Most bytes between frames are NMEA text; that path stays inline.
    if (state_ == State::WaitSync1 && byte != 0xB5) return std::nullopt;
    return step(byte);
  }
  // Abandons any partial frame; the payload buffer keeps its capacity.
  void reset();

 private:
  enum class State : std::uint8_t { WaitSync1, WaitSync2, Header, Payload, ChecksumA, ChecksumB };
  // Every byte the inline path does not settle.
  std::optional<UbxFrame> step(std::uint8_t byte);

  State state_ = State::WaitSync1;
  std::uint8_t header_[4] = {};
  std::uint8_t header_count_ = 0;
  std::uint8_t cls_ = 0;
  std::uint8_t id_ = 0;
  std::uint16_t length_ = 0;
  std::vector<std::uint8_t> payload_;
  std::uint8_t checksum_a_ = 0;
};

}  // namespace tervald::gps
