// The capture loop over a replayed file, with its rows collected where the
// writer would take them.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "capture/replay_input.h"
#include "support/temp_dir.h"

namespace tervald {
namespace {

// An NMEA checksum is the XOR of the bytes between "$" and "*", as two hex digits. The cast keeps
// a negative char from setting higher bits, so the sum stays within FF and the tail fits: "*", two
// digits and the final NUL.
std::string with_checksum(const std::string& body) {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

// Writes the text to a file, replays it through a Capture and returns the rows its sink received.
// The gauges belong to the caller, who reads them after the run.
std::vector<gps::GpsFix> capture_replay(const test::TempDir& dir, const std::string& text,
                                        CaptureGauges& gauges) {
  const std::string path = dir.file("stream.raw");
  // Binary mode keeps each "\r\n" exactly as the receiver would send it.
  std::ofstream(path, std::ios::binary) << text;
  auto replay = ReplaySource::load(path, 9600, 0);
  EXPECT_TRUE(replay.has_value());
  std::vector<gps::GpsFix> rows;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded
  // above and left here, before the result is dereferenced.
  if (!replay) return rows;
  // The terrain directory is the same temporary one and holds only the stream, so no tile can be
  // found.
  Capture capture(
      std::make_unique<ReplayInput>(std::move(*replay), std::nullopt, 0),
      dem::DemStore(dir.path().string()), std::nullopt, "D-EABC",
      [&rows](gps::GpsFix fix) { rows.push_back(std::move(fix)); }, gauges);
  capture.run();
  return rows;
}

// For tests that do not look at the gauges.
std::vector<gps::GpsFix> capture_replay(const test::TempDir& dir, const std::string& text) {
  CaptureGauges gauges;
  return capture_replay(dir, text, gauges);
}

// The position holds four fields, latitude, N or S, longitude, E or W, so that a case can put any
// of them out of range.
std::string gga_at(const std::string& time, const std::string& position, const std::string& alt) {
  return with_checksum("GPGGA," + time + "," + position + ",1,08,0.9," + alt + ",M,,,,") + "\r\n";
}

// The receiver's time reaches each row, through the leap second as well.
TEST(Capture, RowsCarryTheReceiversTimeThroughALeapSecond) {
  constexpr std::int64_t kAfterLeapSecondUs = 1483228800LL * 1'000'000;  // 2017-01-01
  const auto gga = [](const std::string& time) {
    return with_checksum("GPGGA," + time + ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,") + "\r\n";
  };
  const test::TempDir dir;
  // A GGA gives only the time of day, so the RMC goes first to supply the date, 31 December 2016.
  // No later sentence repeats it: the step to 1 January must come from the time passing midnight.
  const auto rows = capture_replay(
      dir, with_checksum("GPRMC,235959.00,A,4807.038,N,01131.000,E,0.0,0.0,311216,,,A") + "\r\n" +
               gga("235959.50") + gga("235960.50") + gga("000000.50"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].fix_time_us, kAfterLeapSecondUs - 500'000);
  // Second 60 has no Unix time of its own. 23:59:60.50 becomes the last microsecond before
  // midnight, which keeps it after 23:59:59.50 and before 00:00:00.50.
  EXPECT_EQ(rows[1].fix_time_us, kAfterLeapSecondUs - 1);
  EXPECT_EQ(rows[2].fix_time_us, kAfterLeapSecondUs + 500'000);
  for (const auto& row : rows) EXPECT_EQ(row.rxname, "D-EABC");
}

// Each impossible fix is counted under its fault for the metrics, and a
// tile that is not in the terrain directory counts as missing.
TEST(Capture, CountsRejectionsByFaultAndMissingTiles) {
  const test::TempDir dir;
  CaptureGauges gauges;
  // NMEA packs degrees and minutes together: 9500.000 is 95 degrees of latitude, 20000.000 is 200
  // of longitude. Only the last of the six sentences is a possible fix, hence the single row.
  const auto rows = capture_replay(dir,
                                   gga_at("120000.00", "9500.000,N,01131.000,E", "545.4") +
                                       gga_at("120001.00", "4807.038,N,20000.000,E", "545.4") +
                                       gga_at("120002.00", "0000.000,N,00000.000,E", "545.4") +
                                       gga_at("120003.00", "4807.038,N,01131.000,E", "200000.0") +
                                       gga_at("120004.00", "4807.038,S,01131.000,W", "-2000.0") +
                                       gga_at("120005.00", "4807.038,N,01131.000,E", "545.4"),
                                   gauges);
  ASSERT_EQ(rows.size(), 1u);
  const auto rejected = [&](gps::FixFault fault) {
    return gauges.rejected[static_cast<std::size_t>(fault)].load();
  };
  EXPECT_EQ(rejected(gps::FixFault::Latitude), 1u);
  EXPECT_EQ(rejected(gps::FixFault::Longitude), 1u);
  // A GGA at 0, 0 says "no fix": not a fix, so not an impossible one.
  EXPECT_EQ(rejected(gps::FixFault::ZeroPosition), 0u);
  // Too high and too low share one fault: 200,000 m and -2,000 m.
  EXPECT_EQ(rejected(gps::FixFault::Altitude), 2u);
  EXPECT_EQ(rejected(gps::FixFault::FixType), 0u);
  EXPECT_EQ(rejected(gps::FixFault::LongSentence), 0u);
  EXPECT_EQ(gauges.terrain_tiles.load(), 0u);
  // One tile, for the accepted fix. The rejected one in the south-west lies elsewhere and adds
  // none.
  EXPECT_EQ(gauges.terrain_tiles_missing.load(), 1u);
}

}  // namespace
}  // namespace tervald
