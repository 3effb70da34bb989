// The frame finder over arbitrary bytes, each NAV-PVT it finds decoded into
// a time and a fix; and the decoder over the raw input as a payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "gps/nav_pvt.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void decode(std::span<const std::uint8_t> payload) {
  auto pvt = tervald::gps::parse_nav_pvt(payload);
  check(pvt.has_value() == (payload.size() >= tervald::gps::kNavPvtPayloadSize));
  if (!pvt) return;
  if (auto t = tervald::gps::nav_pvt_utc_time(*pvt)) {
    check(t->micros >= 0 && t->micros <= 999999);
    check(t->seconds >= 946684800);  // 2000-01-01
  }
  if (pvt->fixType != 0) {
    const auto fix = tervald::gps::fix_from_nav_pvt(*pvt, 0.0, "fuzz");
    check(fix.fixqual != 0 && fix.sats <= 255 && !fix.raw_nmea && fix.heading && fix.pdop);
    // "Unknown" accuracy and a negative speed are no values.
    check(fix.hacc.has_value() == (pvt->hAcc != tervald::gps::kNavPvtUnknownAccuracy));
    check(fix.vacc.has_value() == (pvt->vAcc != tervald::gps::kNavPvtUnknownAccuracy));
    check(fix.speed.has_value() == (pvt->gSpeed >= 0.0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The capture loop's own routing: frames first, lines for the rest.
  tervald::gps::StreamDecoder decoder;
  const auto handle = [](const tervald::gps::UbxFrame& frame) {
    check(frame.payload.size() <= tervald::gps::kUbxMaxPayload);
    if (frame.cls == tervald::gps::kNavPvtClass && frame.id == tervald::gps::kNavPvtId) {
      decode(frame.payload);
    }
  };
  for (std::uint8_t byte : input) {
    decoder.push_byte(byte, handle, [](std::string_view line) { check(line.size() <= tervald::gps::kNmeaMaxLine); });
  }
  decoder.finish(handle);

  decode(input);

  // Whatever we build, a fresh parser finds again, byte for byte.
  if (size >= 2 && size - 2 <= tervald::gps::kUbxMaxPayload) {
    const auto frame = tervald::gps::build_frame(data[0], data[1], input.subspan(2));
    tervald::gps::UbxFrameParser again;
    std::size_t found = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      auto f = again.push_byte(frame[i]);
      if (!f) continue;
      ++found;
      check(i + 1 == frame.size() && f->cls == data[0] && f->id == data[1] &&
            f->payload.size() == size - 2 &&
            std::equal(f->payload.begin(), f->payload.end(), data + 2));
    }
    check(found == 1);
  }
  return 0;
}
