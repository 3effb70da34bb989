#include "gps/ubx.h"

#include "base/log.h"

namespace tervald::gps {
namespace {

constexpr std::uint8_t kSync1 = 0xB5;
constexpr std::uint8_t kSync2 = 0x62;

struct Fletcher8 {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  void add(std::uint8_t byte) {
    a = static_cast<std::uint8_t>(a + byte);
    b = static_cast<std::uint8_t>(b + a);
  }
  void add(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) add(byte);
  }
};

}  // namespace

std::vector<std::uint8_t> build_frame(std::uint8_t cls, std::uint8_t id,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 8);
  frame.push_back(kSync1);
  frame.push_back(kSync2);
  frame.push_back(cls);
  frame.push_back(id);
  // Only the low 16 bits fit the length field; our own payloads are tiny.
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  Fletcher8 sum;
  sum.add(std::span<const std::uint8_t>(frame).subspan(2));
  frame.push_back(sum.a);
  frame.push_back(sum.b);
  return frame;
}

std::optional<UbxFrame> UbxFrameParser::step(std::uint8_t byte) {
  switch (state_) {
    case State::WaitSync1:
      if (byte == kSync1) state_ = State::WaitSync2;
      return std::nullopt;

    case State::WaitSync2:
      if (byte == kSync2) {
        header_count_ = 0;
        state_ = State::Header;
      } else if (byte != kSync1) {
        state_ = State::WaitSync1;
      }
      // A repeated 0xB5 is a fresh first sync byte: B5 B5 62 ... still
      // starts a frame, so stray line noise cannot hide the next one.
      return std::nullopt;

    case State::Header:
      header_[header_count_++] = byte;
      if (header_count_ < 4) return std::nullopt;
      cls_ = header_[0];
      id_ = header_[1];
      length_ = static_cast<std::uint16_t>(header_[2] | (header_[3] << 8));
      payload_.clear();
      if (length_ == 0) {
        state_ = State::ChecksumA;
      } else if (length_ <= kUbxMaxPayload) {
        // The one growth per frame, bounded by the limit above.
        if (payload_.capacity() < length_) payload_.reserve(length_);
        state_ = State::Payload;
      } else {
        log::warn(log::Target::Ubx, "UBX frame claims {} byte payload, resetting", length_);
        state_ = State::WaitSync1;
      }
      return std::nullopt;

    case State::Payload:
      payload_.push_back(byte);
      if (payload_.size() == length_) state_ = State::ChecksumA;
      return std::nullopt;

    case State::ChecksumA:
      checksum_a_ = byte;
      state_ = State::ChecksumB;
      return std::nullopt;

    case State::ChecksumB: {
      state_ = State::WaitSync1;
      Fletcher8 sum;
      sum.add(std::span<const std::uint8_t>(header_, 4));
      sum.add(payload_);
      if (sum.a != checksum_a_ || sum.b != byte) {
        log::warn(log::Target::Ubx,
                  "UBX checksum mismatch: class=0x{:02X} id=0x{:02X} got=({:02X},{:02X}) "
                  "exp=({:02X},{:02X})",
                  cls_, id_, checksum_a_, byte, sum.a, sum.b);
        return std::nullopt;
      }
      log::trace(log::Target::Ubx, "UBX frame: class=0x{:02X} id=0x{:02X} len={}", cls_, id_,
                 length_);
      return UbxFrame{cls_, id_, payload_};
    }
  }
  return std::nullopt;
}

void UbxFrameParser::reset() {
  state_ = State::WaitSync1;
  header_count_ = 0;
  payload_.clear();
}

}  // namespace tervald::gps
