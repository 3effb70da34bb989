// The receiver's byte stream split into what it carries: UBX frames and NMEA
// lines. The frame finder sees every byte first; what it does not take goes
// to the line buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "gps/nmea.h"
#include "gps/ubx.h"

namespace tervald::gps {

class StreamDecoder {
 public:
  // Feeds one byte: `on_frame(const UbxFrame&)` for every frame it completes
  // or that a rejected frame's bytes gave back, in stream order, and
  // `on_line(std::string_view)` for a completed line.
  template <typename OnFrame, typename OnLine>
  void push_byte(std::uint8_t byte, OnFrame&& on_frame, OnLine&& on_line) {
    if (auto frame = ubx_.push_byte(byte)) {
      on_frame(*frame);
      return;
    }
    while (auto recovered = ubx_.take_recovered()) on_frame(*recovered);
    if (auto line = nmea_.push_byte(byte)) on_line(*line);
  }

  // The stream ended: frames hidden in an unfinished frame's bytes.
  template <typename OnFrame>
  void finish(OnFrame&& on_frame) {
    ubx_.finish();
    while (auto recovered = ubx_.take_recovered()) on_frame(*recovered);
  }

  // Forgets partial frames and lines: the bytes that follow are another stream.
  void reset() {
    ubx_.reset();
    nmea_.clear();
  }

 private:
  UbxFrameParser ubx_;
  NmeaLineBuffer nmea_;
};

}  // namespace tervald::gps
