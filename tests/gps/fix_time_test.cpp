// Whole streams through the shipped stream decoder and message decoders: the
// time each GGA decoded with, and the time its row gets from the latest
// NAV-PVT or RMC.
#include "gps/fix_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gps/nav_pvt_payload.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"

namespace tervald::gps {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::pvt_at;

constexpr std::int64_t kUs = 1'000'000;
// 2024-02-29 00:00:00 UTC.
constexpr std::int64_t kLeapDayUs = 1709164800 * kUs;
// 2017-01-01 00:00:00 UTC, just after the leap second 2016-12-31 23:59:60.
constexpr std::int64_t kAfterLeapSecondUs = 1483228800 * kUs;

std::string with_checksum(const std::string& body) {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

std::string gga(const std::string& time) {
  return with_checksum("GPGGA," + time + ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,");
}

std::string rmc(const std::string& time, const std::string& date) {
  return with_checksum("GPRMC," + time + ",A,4807.038,N,01131.000,E,0.0,0.0," + date + ",,,A");
}

// A stream of sentences (each ended by CR LF) and NAV-PVT frames.
struct Piece {
  Piece(std::string line) : bytes(line.begin(), line.end()) {  // NOLINT: a table of pieces
    bytes.push_back('\r');
    bytes.push_back('\n');
  }
  Piece(const test::PvtWire& w)  // NOLINT: a table of pieces
      : bytes(build_frame(kNavPvtClass, kNavPvtId, test::nav_pvt_payload(w))) {}
  Bytes bytes;
};

struct GgaTime {
  std::optional<std::int64_t> time_of_day_us;
  std::optional<std::int64_t> fix_time_us;
  bool crc_ok = false;
};

// What the capture does with a stream's messages, as far as dating goes.
std::vector<GgaTime> gga_times(const std::vector<Piece>& pieces) {
  StreamDecoder decoder;
  FixDate date;
  std::vector<GgaTime> out;
  const auto on_frame = [&](const UbxFrame& frame) {
    if (frame.cls != kNavPvtClass || frame.id != kNavPvtId) return;
    if (const auto pvt = parse_nav_pvt(frame.payload)) date.note(*pvt);
  };
  const auto on_line = [&](std::string_view line) {
    const NmeaSentence s = parse_nmea_sentence(line);
    if (const auto* r = std::get_if<RmcSentence>(&s)) date.note(*r);
    if (const auto* g = std::get_if<GgaSentence>(&s)) {
      out.push_back({g->time_of_day_us, date.fix_time_us(*g), g->crc_ok});
    }
  };
  for (const Piece& piece : pieces) {
    for (const std::uint8_t byte : piece.bytes) decoder.push_byte(byte, on_frame, on_line);
  }
  return out;
}

TEST(FixTime, EveryGgaIsDatedByOneRule) {
  constexpr std::uint8_t kValid = kNavPvtValidDate | kNavPvtValidTime;
  constexpr std::int64_t k235959_9 = 86'399'900'000;
  constexpr std::int64_t kLeap_5 = 86'400'500'000;
  struct Case {
    const char* name;
    std::vector<Piece> stream;  // the last piece is the GGA looked at
    GgaTime expected;
  };
  const Case cases[] = {
      {"no date yet", {gga("235959.90")}, {k235959_9, std::nullopt, true}},
      {"RMC dates a GGA of its day",
       {rmc("235959.80", "280224"), gga("235959.90")},
       {k235959_9, kLeapDayUs - 100'000, true}},
      {"a GGA just past midnight takes the next day",
       {rmc("235959.80", "280224"), gga("000000.10")},
       {100'000, kLeapDayUs + 100'000, true}},
      {"a NAV-PVT past midnight gives a GGA before it the day before",
       {pvt_at(2024, 2, 29, 0, 0, 0, 50'000'000, kValid), gga("235959.90")},
       {k235959_9, kLeapDayUs - 100'000, true}},
      {"a NAV-PVT without a valid date dates nothing",
       {pvt_at(2024, 2, 29, 0, 0, 0, 0, kNavPvtValidTime), gga("000000.10")},
       {100'000, std::nullopt, true}},
      {"an RMC with a wrong checksum dates nothing",
       {std::string("$GPRMC,235959.80,A,4807.038,N,01131.000,E,0.0,0.0,280224,,,A*00"),
        gga("000000.10")},
       {100'000, std::nullopt, true}},
      {"an RMC without a date dates nothing",
       {rmc("235959.80", ""), gga("000000.10")},
       {100'000, std::nullopt, true}},
      // A leap second has no instant of its own: it is held at 23:59:59.999999.
      {"GGA at 23:59:60 after an RMC of its day",
       {rmc("235959.00", "311216"), gga("235960.50")},
       {kLeap_5, kAfterLeapSecondUs - 1, true}},
      {"GGA at 23:59:60 after a NAV-PVT of the leap second",
       {pvt_at(2016, 12, 31, 23, 59, 60, 0, kValid), gga("235960.50")},
       {kLeap_5, kAfterLeapSecondUs - 1, true}},
      {"GGA past midnight after a NAV-PVT of the leap second",
       {pvt_at(2016, 12, 31, 23, 59, 60, 0, kValid), gga("000000.50")},
       {500'000, kAfterLeapSecondUs + 500'000, true}},
      {"second 60 outside 23:59 is no time",
       {rmc("120059.00", "311216"), gga("120060.00")},
       {std::nullopt, std::nullopt, true}},
      // Only the two digits after the '*' are the checksum, for every sentence.
      {"text after the checksum: RMC and GGA alike",
       {rmc("235959.80", "280224") + "X", gga("235959.90") + "X"},
       {k235959_9, kLeapDayUs - 100'000, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GgaTime> got = gga_times(c.stream);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().time_of_day_us, c.expected.time_of_day_us);
    EXPECT_EQ(got.back().fix_time_us, c.expected.fix_time_us);
    EXPECT_EQ(got.back().crc_ok, c.expected.crc_ok);
  }
}

}  // namespace
}  // namespace tervald::gps
