// Builds NAV-PVT payloads for tests, writing each field at its published
// offset, little-endian, independently of the decoder's own reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tervald::test {

struct PvtWire {
  std::uint32_t iTOW = 0xA5A5A5A5;  // ms of the GPS week
  std::uint16_t year = 2024;
  std::uint8_t month = 2, day = 29, hour = 12, min = 0, sec = 0;
  std::uint8_t valid = 0x03;
  std::int32_t nano = 0;
  std::uint8_t fixType = 3, flags = 0x01, numSV = 12;
  std::int32_t lon = 134250000, lat = 525125000, hMSL = 48200;
  std::uint32_t hAcc = 1500, vAcc = 2500;
  std::int32_t gSpeed = 10000, headMot = 9000000;
  std::uint16_t pDOP = 125;
};

// A solution at a UTC date and time with `valid` bits, the rest as above.
inline PvtWire pvt_at(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                      std::uint8_t min, std::uint8_t sec, std::int32_t nano,
                      std::uint8_t valid = 0x03) {
  PvtWire w;
  w.year = year;
  w.month = month;
  w.day = day;
  w.hour = hour;
  w.min = min;
  w.sec = sec;
  w.nano = nano;
  w.valid = valid;
  return w;
}

inline void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> nav_pvt_payload(const PvtWire& w, std::size_t size = 92) {
  // Unread fields get a filler byte so that a read at a wrong offset shows.
  std::vector<std::uint8_t> b(std::max<std::size_t>(size, 92), 0xA5);
  put_le(b, 0, w.iTOW, 4);
  put_le(b, 4, w.year, 2);
  b[6] = w.month;
  b[7] = w.day;
  b[8] = w.hour;
  b[9] = w.min;
  b[10] = w.sec;
  b[11] = w.valid;
  put_le(b, 16, static_cast<std::uint32_t>(w.nano), 4);
  b[20] = w.fixType;
  b[21] = w.flags;
  b[23] = w.numSV;
  put_le(b, 24, static_cast<std::uint32_t>(w.lon), 4);
  put_le(b, 28, static_cast<std::uint32_t>(w.lat), 4);
  put_le(b, 36, static_cast<std::uint32_t>(w.hMSL), 4);
  put_le(b, 40, w.hAcc, 4);
  put_le(b, 44, w.vAcc, 4);
  put_le(b, 60, static_cast<std::uint32_t>(w.gSpeed), 4);
  put_le(b, 64, static_cast<std::uint32_t>(w.headMot), 4);
  put_le(b, 76, w.pDOP, 2);
  b.resize(size);
  return b;
}

}  // namespace tervald::test
