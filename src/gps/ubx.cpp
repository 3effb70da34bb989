#include "gps/ubx.h"

#include "base/log.h"

namespace tervald::gps {
namespace {

constexpr std::uint8_t kSync1 = 0xB5;
constexpr std::uint8_t kSync2 = 0x62;
// Sync characters, class, id and the two length bytes.
constexpr std::size_t kHeaderBytes = 6;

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
      if (byte == kSync1) {
        frame_.clear();
        frame_.push_back(byte);
        state_ = State::WaitSync2;
      }
      return std::nullopt;

    case State::WaitSync2:
      if (byte == kSync2) {
        frame_.push_back(byte);
        state_ = State::Header;
      } else if (byte != kSync1) {
        state_ = State::WaitSync1;
      }
      // A repeated 0xB5 is a fresh first sync byte: B5 B5 62 ... still
      // starts a frame, so stray line noise cannot hide the next one.
      return std::nullopt;

    case State::Header:
      frame_.push_back(byte);
      if (frame_.size() < kHeaderBytes) return std::nullopt;
      length_ = static_cast<std::uint16_t>(frame_[4] | (frame_[5] << 8));
      if (length_ == 0) {
        state_ = State::ChecksumA;
      } else if (length_ <= kUbxMaxPayload) {
        // The one growth per frame, bounded by the limit above.
        if (frame_.capacity() < kHeaderBytes + length_ + 1) frame_.reserve(kHeaderBytes + length_ + 1);
        state_ = State::Payload;
      } else {
        if (const auto events = oversize_warn_.count(log::LogLimiter::Clock::now())) {
          log::warn(log::Target::Ubx, "UBX frame claims {} byte payload, resetting{}", length_,
                    log::events_suffix(events));
        }
        reject();
      }
      return std::nullopt;

    case State::Payload:
      frame_.push_back(byte);
      if (frame_.size() == kHeaderBytes + length_) state_ = State::ChecksumA;
      return std::nullopt;

    case State::ChecksumA:
      frame_.push_back(byte);
      state_ = State::ChecksumB;
      return std::nullopt;

    case State::ChecksumB: {
      state_ = State::WaitSync1;
      const std::span<const std::uint8_t> bytes(frame_);
      const std::uint8_t got_a = bytes.back();
      Fletcher8 sum;
      sum.add(bytes.subspan(2, bytes.size() - 3));
      if (sum.a != got_a || sum.b != byte) {
        if (const auto events = checksum_warn_.count(log::LogLimiter::Clock::now())) {
          log::warn(log::Target::Ubx,
                    "UBX checksum mismatch: class=0x{:02X} id=0x{:02X} got=({:02X},{:02X}) "
                    "exp=({:02X},{:02X}){}",
                    frame_[2], frame_[3], got_a, byte, sum.a, sum.b, log::events_suffix(events));
        }
        frame_.push_back(byte);
        reject();
        return std::nullopt;
      }
      log::trace(log::Target::Ubx, "UBX frame: class=0x{:02X} id=0x{:02X} len={}", frame_[2],
                 frame_[3], length_);
      return UbxFrame{frame_[2], frame_[3],
                      std::vector<std::uint8_t>(bytes.begin() + kHeaderBytes, bytes.end() - 1)};
    }
  }
  return std::nullopt;
}

void UbxFrameParser::reject() {
  state_ = State::WaitSync1;
  // The false frame's bytes after its first sync byte go in front of those
  // still waiting from an earlier rejection. They came from that remainder or
  // from fresh input, so the queue never outgrows one frame.
  std::vector<std::uint8_t> next;
  next.reserve(frame_.size() - 1 + (rescan_.size() - rescan_pos_));
  next.insert(next.end(), frame_.begin() + 1, frame_.end());
  next.insert(next.end(), rescan_.begin() + static_cast<std::ptrdiff_t>(rescan_pos_), rescan_.end());
  rescan_.swap(next);
  rescan_pos_ = 0;
  frame_.clear();
  if (rescanning_) return;  // the loop below picks the new queue up
  rescanning_ = true;
  while (rescan_pos_ < rescan_.size()) {
    const std::uint8_t b = rescan_[rescan_pos_++];
    if (auto frame = push_byte(b)) recovered_.push_back(std::move(*frame));
  }
  rescan_.clear();
  rescan_pos_ = 0;
  rescanning_ = false;
}

void UbxFrameParser::finish() {
  // Each pass leaves at most a shorter unfinished frame behind.
  while (state_ != State::WaitSync1) reject();
}

std::optional<UbxFrame> UbxFrameParser::take_recovered() {
  if (recovered_.empty()) return std::nullopt;
  UbxFrame frame = std::move(recovered_.front());
  recovered_.pop_front();
  return frame;
}

void UbxFrameParser::reset() {
  state_ = State::WaitSync1;
  frame_.clear();
  rescan_.clear();
  rescan_pos_ = 0;
  recovered_.clear();
}

}  // namespace tervald::gps
