/*
 * Tests the flight generator from its output: decode() runs a stream through the gps parsers, and
 * the tests compare the result with the fixes and the summary that come with the stream. Other
 * tests check the raw NMEA text, the continuity of time and motion, and the shape of the flight
 * around the airfield. The terrain tests read the written tile back, first byte by byte and then
 * through the terrain store, to tie the expected heights above ground to the file.
 * default_flight() is generated once and shared, so tests only read it.
 */
#include "flight_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "dem/dem_store.h"
#include "gps/nav_pvt.h"
#include "gps/nmea.h"
#include "gps/ubx.h"
#include "support/temp_dir.h"

namespace tervald::sim {
namespace {

// pvts keeps each parsed NAV-PVT frame, with or without a position, while fixes takes only those
// with one, in stream order across both protocols. The two message counts therefore may exceed the
// number of fixes.
struct Decoded {
  std::size_t nav_pvt_frames = 0;
  std::size_t gga_sentences = 0;
  std::vector<gps::NavPvt> pvts;
  std::vector<ExpectedFix> fixes;  // protocol, lat, lon, alt and sats as decoded
};

// The daemon's byte order: the frame finder first; a byte that completes a
// frame goes no further, every other byte goes on to the line buffer.
Decoded decode(const std::vector<std::uint8_t>& stream) {
  Decoded out;
  gps::UbxFrameParser frames;
  gps::NmeaLineBuffer lines;
  for (std::uint8_t byte : stream) {
    if (auto frame = frames.push_byte(byte)) {
      // Other UBX frames are dropped whole; their bytes do not reach the line buffer.
      if (frame->cls != gps::kNavPvtClass || frame->id != gps::kNavPvtId) continue;
      auto pvt = gps::parse_nav_pvt(frame->payload);
      EXPECT_TRUE(pvt.has_value());
      // The EXPECT above only records the failure, so this guards the dereference that follows.
      // The frame also stays uncounted.
      if (!pvt) continue;
      ++out.nav_pvt_frames;
      out.pvts.push_back(*pvt);
      if (pvt->fixType != 0) {
        // The fields set to 0.0 are not decoded, and the comparison with the expected fixes leaves
        // them out.
        out.fixes.push_back({Protocol::Ubx, 0.0, pvt->lat, pvt->lon, pvt->hMSL, pvt->numSV, 0.0});
      }
    } else if (auto line = lines.push_byte(byte)) {
      // A GGA without a position reads as unrecognised, so count by name.
      if (line->starts_with("$GNGGA")) ++out.gga_sentences;
      const gps::NmeaSentence sentence = gps::parse_nmea_sentence(*line);
      const auto* gga = std::get_if<gps::GgaSentence>(&sentence);
      if (gga == nullptr) continue;
      EXPECT_TRUE(gga->crc_ok) << gga->raw;
      // A GGA can parse and still report no fix; it then counts as a sentence only.
      if (gps::gga_is_fix(*gga)) {
        out.fixes.push_back({Protocol::Nmea, 0.0, gga->lat, gga->lon, gga->alt, gga->sats, 0.0});
      }
    }
  }
  return out;
}

const Flight& default_flight() {
  static const Flight flight = generate_flight({});
  return flight;
}

// Treats the surface as flat, which is good enough over a few kilometres. k is about 111,195 m per
// degree; a degree of longitude shrinks with the cosine of the latitude, to about 75,835 m at 47
// degrees.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
  const double k = std::numbers::pi / 180.0 * 6371000.0;
  return std::hypot((lat2 - lat1) * k,
                    (lon2 - lon1) * k * std::cos(lat1 * std::numbers::pi / 180.0));
}

TEST(FlightStream, DecodesIntoTheExpectedFixes) {
  struct Case {
    const char* name;
    bool ubx, nmea;
  };
  const Case cases[] = {
      {"mixed", true, true}, {"nmea-only", false, true}, {"ubx-only", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlightOptions options;
    options.ubx = c.ubx;
    options.nmea = c.nmea;
    const Flight flight = generate_flight(options);
    const Decoded got = decode(flight.stream);
    const FlightSummary& sum = flight.summary;

    EXPECT_EQ(sum.bytes, flight.stream.size());
    EXPECT_EQ(got.nav_pvt_frames, sum.ubx.messages);
    EXPECT_EQ(got.gga_sentences, sum.nmea.messages);
    // 10 Hz frames, one GGA a second, over the whole flight.
    const auto epochs = static_cast<std::size_t>(std::lround(sum.duration_s * 10.0));
    EXPECT_EQ(sum.ubx.messages, c.ubx ? epochs : 0);
    // The GGA goes with epochs 0, 10, 20 and so on, so the count rounds up: 3600 epochs hold 360
    // of them, 3601 hold 361.
    EXPECT_EQ(sum.nmea.messages, c.nmea ? (epochs + 9) / 10 : 0);

    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(got.fixes.size(), flight.fixes.size());
    for (std::size_t i = 0; i < got.fixes.size(); ++i) {
      const ExpectedFix& g = got.fixes[i];
      const ExpectedFix& e = flight.fixes[i];
      // Also fatal: one missing or extra fix shifts the order, and every later comparison would
      // fail for that reason alone.
      ASSERT_EQ(g.protocol, e.protocol) << "fix " << i;
      EXPECT_EQ(g.alt_m, e.alt_m) << "fix " << i;
      // The tolerance is about 0.1 mm on the ground, a hundredth of the 1e-7 degree unit of
      // NAV-PVT, so it allows for floating-point rounding but not for a wrong last digit.
      EXPECT_NEAR(g.lat_deg, e.lat_deg, 1e-9) << "fix " << i;
      EXPECT_NEAR(g.lon_deg, e.lon_deg, 1e-9) << "fix " << i;
      EXPECT_EQ(g.sats, e.sats) << "fix " << i;
    }

    // The summary's ranges, recomputed from what the decoders saw.
    for (const auto& [protocol, ps] :
         {std::pair{Protocol::Ubx, sum.ubx}, std::pair{Protocol::Nmea, sum.nmea}}) {
      std::vector<double> alts;
      for (const ExpectedFix& f : got.fixes) {
        if (f.protocol == protocol) alts.push_back(f.alt_m);
      }
      EXPECT_EQ(ps.fixes, alts.size());
      // A protocol that is switched off has no fixes, and min_element of an empty range must not
      // be dereferenced.
      if (alts.empty()) continue;
      EXPECT_LT(ps.fixes, ps.messages);  // the receiver starts without a fix
      EXPECT_EQ(ps.min_alt_m, *std::min_element(alts.begin(), alts.end()));
      EXPECT_EQ(ps.max_alt_m, *std::max_element(alts.begin(), alts.end()));
    }
  }
}

TEST(FlightStream, NmeaLinesAreWellFormedSentences) {
  FlightOptions options;
  options.ubx = false;
  const Flight flight = generate_flight(options);
  const std::string text(flight.stream.begin(), flight.stream.end());

  std::set<std::string> kinds;
  std::size_t rmc = 0, gga = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "unterminated line at " << pos;
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    SCOPED_TRACE(line);
    ASSERT_LE(line.size() + 2, 82u);  // NMEA 0183 limit, CR LF included
    ASSERT_EQ(line.front(), '$');
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const std::size_t star = line.find('*');
    // The '*' must be third from the end, leaving two characters for the checksum that stoi reads
    // below.
    ASSERT_EQ(star + 3, line.size());
    std::uint8_t sum = 0;
    // Starts at 1 because the '$' is not part of the checksum.
    for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<std::uint8_t>(line[i]);
    EXPECT_EQ(std::stoi(line.substr(star + 1), nullptr, 16), sum);
    const std::string kind = line.substr(1, 5);
    kinds.insert(kind);
    if (kind == "GNRMC") ++rmc;
    if (kind == "GNGGA") ++gga;
  }
  EXPECT_TRUE(text.starts_with("$GNRMC"));  // each second's burst opens with RMC
  EXPECT_EQ(rmc, gga);
  // Comparing whole sets catches an unexpected sentence type as well as a missing one.
  EXPECT_EQ(kinds,
            (std::set<std::string>{"GNRMC", "GNVTG", "GNGGA", "GNGSA", "GPGSV", "GLGSV", "GNGLL"}));
}

TEST(FlightStream, NavPvtTimeAndMotionAreContinuous) {
  const FlightOptions options;
  const Decoded got = decode(default_flight().stream);
  ASSERT_GT(got.pvts.size(), 100u);

  std::optional<double> prev_time_s;
  const gps::NavPvt* prev_fix = nullptr;
  double max_speed = 0.0;
  for (std::size_t i = 0; i < got.pvts.size(); ++i) {
    const gps::NavPvt& p = got.pvts[i];
    SCOPED_TRACE(i);
    const auto utc = gps::nav_pvt_utc_time(p);
    ASSERT_TRUE(utc.has_value());
    const double t = static_cast<double>(utc->seconds - options.start_unix_s) + utc->micros * 1e-6;
    // Frame i is due i tenths of a second after the start. With 2 ms of tolerance a lost or
    // repeated frame, 100 ms off, fails here. The default options give the same start time as
    // default_flight().
    EXPECT_NEAR(t, static_cast<double>(i) * 0.1, 0.002);
    if (prev_time_s) {
      EXPECT_GT(t, *prev_time_s);
    }
    prev_time_s = t;
    // Frames without a fix are checked for time only, and they do not become prev_fix.
    if (p.fixType == 0) continue;

    EXPECT_EQ(p.fixType, 3);
    // Bits 0 and 1 of valid say that the date and the time are valid; bit 0 of flags says that the
    // fix is good.
    EXPECT_EQ(p.valid & 0x03, 0x03);
    EXPECT_EQ(p.flags & 0x01, 0x01);
    EXPECT_GE(p.numSV, 4);
    EXPECT_GT(p.hAcc, 0.0);
    EXPECT_LT(p.hAcc, 5000.0);
    EXPECT_GE(p.headMot, 0.0);
    EXPECT_LT(p.headMot, 360.0);
    max_speed = std::max(max_speed, p.gSpeed);
    if (prev_fix != nullptr) {
      // No jumps: a tenth of a second moves the aircraft by its speed, plus
      // a little receiver noise.
      EXPECT_LT(distance_m(prev_fix->lat, prev_fix->lon, p.lat, p.lon), p.gSpeed * 0.1 + 0.5);
      EXPECT_LT(std::abs(p.hMSL - prev_fix->hMSL), 1.0);
    }
    // Points into got.pvts, which no longer changes, so the pointer outlives this round.
    prev_fix = &p;
  }
  // In metres per second: the fastest part of the flight lies between 144 and 216 km/h.
  EXPECT_GT(max_speed, 40.0);
  EXPECT_LT(max_speed, 60.0);
}

TEST(FlightStream, TakesOffFromAndLandsOnTheRunway) {
  const Flight& flight = default_flight();
  const std::vector<ExpectedFix>& fixes = flight.fixes;
  ASSERT_FALSE(fixes.empty());
  for (const ExpectedFix* f : {&fixes.front(), &fixes.back()}) {
    // The limit is measured from the field's reference point, so it leaves room for either end of
    // a runway.
    EXPECT_LT(distance_m(f->lat_deg, f->lon_deg, kFieldLatDeg, kFieldLonDeg), 600.0);
    EXPECT_NEAR(f->agl_m, 1.5, 3.0);  // the antenna on a parked aircraft
  }
  std::size_t airborne = 0;
  for (const ExpectedFix& f : fixes) {
    // Slightly below ground is accepted, since altitude carries receiver noise.
    EXPECT_GT(f.agl_m, -3.0) << "at " << f.t_s << " s";
    if (f.agl_m > 100.0) ++airborne;
  }
  EXPECT_GT(airborne, fixes.size() / 2);
  EXPECT_GT(flight.summary.ubx.max_alt_m - kFieldElevationM, 250.0);
}

TEST(FlightOptions, SeedAndLengthDecideTheFlight) {
  FlightOptions a;
  FlightOptions b = a;
  b.seed = a.seed + 1;
  // Generating again from equal options must give the same bytes, and generate_stream() must agree
  // with generate_flight(). Only the seed differs in the next check.
  EXPECT_EQ(generate_stream(a), default_flight().stream);
  EXPECT_NE(generate_stream(b), default_flight().stream);

  for (double minutes : {6.0, 9.5}) {
    SCOPED_TRACE(minutes);
    FlightOptions o;
    o.minutes = minutes;
    // The tolerance is half an epoch, so the length has to be right to the single 0.1 s step.
    EXPECT_NEAR(generate_flight(o).summary.duration_s, minutes * 60.0, 0.05);
  }
}

TEST(TerrainTile, NamesTheCellByItsSouthWestCorner) {
  struct Case {
    double lat, lon;
    const char* name;
  };
  // The negative cases tell rounding down from cutting off: -33.25 belongs to the cell at -34, and
  // -0.5 to S01 and W001, where cutting off would give 0 for both.
  const Case cases[] = {{47.3769, 8.5417, "N47E008.hgt"},
                        {-33.25, 151.2, "S34E151.hgt"},
                        {40.5, -73.9, "N40W074.hgt"},
                        {-0.5, -0.5, "S01W001.hgt"},
                        {0.0, 0.0, "N00E000.hgt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tile_name(c.lat, c.lon), c.name);
  }
}

TEST(TerrainTile, IsAFullBigEndianFileWithTheAirfieldFlat) {
  test::TempDir dir;
  auto path = write_airfield_tile(dir.path());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(path->filename(), tile_name(kFieldLatDeg, kFieldLonDeg));

  std::ifstream file(*path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  // The size is 1201 x 1201 x 2. Fatal, as post() below indexes without a bounds check.
  ASSERT_EQ(bytes.size(), 2884802u);
  auto post = [&](long row, long col) {
    // Two bytes per post, row by row: row 1, column 0 starts at byte 2402. The cast to 16 bits
    // then restores the sign.
    const auto i = static_cast<std::size_t>((row * 1201 + col) * 2);
    return static_cast<std::int16_t>(bytes[i] << 8 | bytes[i + 1]);
  };

  // Row 0 is the northern edge.
  const long field_row = std::lround((std::ceil(kFieldLatDeg) - kFieldLatDeg) * 1200.0);
  // 1201 posts span 1200 steps, because both edges of the cell are included. A quarter of a degree
  // from the edge is post 300. Columns count from the western edge, hence floor, while rows count
  // down from the northern one, hence ceil.
  const long field_col = std::lround((kFieldLonDeg - std::floor(kFieldLonDeg)) * 1200.0);
  // Covers 5 x 5 posts, about 185 m to the north and south of the nearest one.
  for (long dr = -2; dr <= 2; ++dr) {
    for (long dc = -2; dc <= 2; ++dc)
      EXPECT_EQ(post(field_row + dr, field_col + dc), kFieldElevationM);
  }
  std::int16_t lo = post(0, 0), hi = lo;
  // Every seventh row and column is enough for the range: 172 x 172 posts instead of 1.4 million.
  for (long r = 0; r < 1201; r += 7) {
    for (long c = 0; c < 1201; c += 7) {
      lo = std::min(lo, post(r, c));
      hi = std::max(hi, post(r, c));
    }
  }
  EXPECT_GT(lo, 0);         // no voids, no sea
  EXPECT_GT(hi - lo, 200);  // hills, not a plain
}

// The expected heights above ground are what the daemon's terrain store
// reads from the tile this library writes.
TEST(TerrainTile, ExpectedHeightsAboveGroundMatchTheTerrainStore) {
  test::TempDir dir;
  ASSERT_TRUE(write_airfield_tile(dir.path()).has_value());
  // Declared after dir, so the store is gone before the directory is.
  dem::DemStore store(dir.path().string());
  for (const ExpectedFix& f : default_flight().fixes) {
    // Equal to within a few units in the last place, so generator and store must interpolate the
    // terrain alike. Fatal, so a difference stops at the first fix and does not repeat for
    // thousands.
    ASSERT_DOUBLE_EQ(store.height_above_ground(f.lat_deg, f.lon_deg, f.alt_m), f.agl_m)
        << "at " << f.t_s << " s";
  }
}

}  // namespace
}  // namespace tervald::sim
