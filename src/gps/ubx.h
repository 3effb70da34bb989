// UBX framing: building frames to send and finding frames in a received byte
// stream, one byte at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/log_limiter.h"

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

// Byte-at-a-time frame finder. Never fails. A rejected frame (checksum
// mismatch, length above the limit) is logged under tervald_ng::gps::ubx, at
// most one line a second per kind, and the search starts again at the byte
// after its first sync byte: frames hidden inside a false frame's bytes are
// still found, later, through take_recovered(). A repeated 0xB5 while waiting
// for 0x62 counts as a new first sync byte. Memory stays within one frame of
// the largest length accepted.
class UbxFrameParser {
 public:
  // Returns a frame when `byte` completes one whose checksum matches.
  std::optional<UbxFrame> push_byte(std::uint8_t byte) {
    // Most bytes between frames are NMEA text; that path stays inline.
    if (state_ == State::WaitSync1 && byte != 0xB5) return std::nullopt;
    return step(byte);
  }
  // Frames found when the bytes of a rejected frame were searched again, in
  // stream order; they come before any frame that later bytes complete. Call
  // until nullopt after every push_byte.
  std::optional<UbxFrame> take_recovered();
  // Ends the stream (a replay's last byte): the bytes of an unfinished frame
  // are searched again, and any frames among them come from take_recovered().
  void finish();
  // Abandons any partial frame and any frame not yet taken; the buffers keep
  // their capacity.
  void reset();

 private:
  enum class State : std::uint8_t { WaitSync1, WaitSync2, Header, Payload, ChecksumA, ChecksumB };
  // Every byte the inline path does not settle.
  std::optional<UbxFrame> step(std::uint8_t byte);
  // Drops the candidate frame and searches its bytes, from the second on, again.
  void reject();

  State state_ = State::WaitSync1;
  std::uint16_t length_ = 0;
  // The candidate frame from its first sync byte on: sync, class, id, length,
  // payload, checksum A.
  std::vector<std::uint8_t> frame_;
  // Bytes of rejected frames still to be searched, from rescan_pos_ on.
  std::vector<std::uint8_t> rescan_;
  std::size_t rescan_pos_ = 0;
  bool rescanning_ = false;
  std::deque<UbxFrame> recovered_;
  log::LogLimiter oversize_warn_;
  log::LogLimiter checksum_warn_;
};

}  // namespace tervald::gps
