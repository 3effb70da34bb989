/*
 * Pins down how NMEA text becomes GPS fixes, from single bytes to a finished GpsFix. Bytes go into
 * an NmeaLineBuffer, which hands out a line at each line feed; parse_nmea_sentence turns a line
 * into a variant of GGA, RMC or unrecognised; gga_is_fix and fix_from_gga then work on the GGA.
 * The tables feed literal sentences to one stage at a time, and one test runs a line through
 * buffer and parser together. A bad checksum does not make a sentence unrecognised: it travels
 * along as crc_ok and later crc, apart from the decoded values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "gps/nmea.h"

namespace tervald::gps {
namespace {

// "$" + body + "*" + the XOR of body in two upper-case hex digits.
std::string with_checksum(const std::string& body) {
  std::uint8_t x = 0;
  for (char c : body) x ^= static_cast<std::uint8_t>(c);
  // Room for two digits and the terminating NUL. The zero padding keeps a sum such as 0x0A two
  // characters wide.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x);
  return "$" + body + "*" + hex;
}

// Copies each finished line into a string of its own, so later bytes cannot change a line already
// collected. Text after the last line feed stays in buf for the next call, which
// ClearAbandonsPartialLine depends on.
std::vector<std::string> lines_of(NmeaLineBuffer& buf, const std::string& bytes) {
  std::vector<std::string> out;
  for (char c : bytes) {
    if (auto line = buf.push_byte(static_cast<std::uint8_t>(c))) out.emplace_back(*line);
  }
  return out;
}

// Hand-checked: a sentence as a real u-blox 8 sent it, checksum and all, so
// that with_checksum is not only checked against the parser.
TEST(NmeaChecksum, KnownSentence) {
  const std::string real =
      "$GNGGA,204221.00,4624.27601,N,11701.24518,W,1,06,1.36,286.2,M,-18.2,M,,*77";
  // The minus 4 leaves out the leading "$" and the trailing "*77", so with_checksum must rebuild
  // both from the bare body.
  EXPECT_EQ(with_checksum(real.substr(1, real.size() - 4)), real);
  auto s = parse_nmea_sentence(real);
  ASSERT_TRUE(std::holds_alternative<GgaSentence>(s));
  const auto& g = std::get<GgaSentence>(s);
  EXPECT_TRUE(g.crc_ok);
  EXPECT_NEAR(g.lat, 46.0 + 24.27601 / 60.0, 1e-12);
  EXPECT_NEAR(g.lon, -(117.0 + 1.24518 / 60.0), 1e-12);
  EXPECT_DOUBLE_EQ(g.alt, 286.2);
  EXPECT_EQ(g.quality, 1);
  EXPECT_EQ(g.sats, 6);
  EXPECT_EQ(g.raw, real);
}

TEST(NmeaGga, DecodingTable) {
  // 5230.7500 is 52 degrees and 30.75 minutes, so 52 + 30.75 / 60 = 52.5125; 01322.5000 gives 13 +
  // 22.5 / 60 = 13.375. S and W turn the sign, as in the santiago row.
  const std::string berlin = "GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,";
  const std::string santiago = "GNGGA,123519,3345.1200,S,07040.2400,W,1,09,0.9,48.2,M,39.1,M,,";
  const std::string good = with_checksum(berlin);
  std::string wrong_digit = good;
  // Picks a digit that surely differs. Writing a fixed 0 would leave the checksum right whenever
  // it already ended in 0.
  wrong_digit.back() = wrong_digit.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string line;
    bool gga;  // false: Unrecognised
    double lat = 0, lon = 0, alt = 0;
    int quality = 0, sats = 0;
    bool crc_ok = false;
    // Expected answer of gga_is_fix, kept apart from crc_ok: a wrong checksum still counts as a
    // fix, while quality 0 or the position 0,0 does not, even with a good checksum. Latitude 91
    // with longitude 360 passes, so range has to be judged elsewhere.
    bool fix = false;
  };
  // The berlin body XORs to 7B. Some rows append 0A to it to get a sum below 10 hex: 30 xor 41 is
  // 71, and 7B xor 71 is 0A. So "+A" and " A" read as the right value, while a lone A is refused
  // although its value would match. The added text lands in the last of 15 fields and leaves their
  // number alone; the 14-field row drops the final comma and is no longer recognised.
  const Case cases[] = {
      {"GP, north east", good, true, 52.5125, 13.375, 48.2, 1, 9, true, true},
      {"GN, south west", with_checksum(santiago), true, -33.752, -70.67066666666667, 48.2, 1, 9,
       true, true},
      {"wrong checksum digit", wrong_digit, true, 52.5125, 13.375, 48.2, 1, 9, false, true},
      {"checksum missing", "$" + berlin, true, 52.5125, 13.375, 48.2, 1, 9, false, true},
      {"lower-case checksum digits", "$" + berlin + "*7b", true, 52.5125, 13.375, 48.2, 1, 9,
       true, true},
      {"characters after the checksum ignored", "$" + berlin + "*7Bxyz", true, 52.5125, 13.375,
       48.2, 1, 9, true, true},
      {"checksum with plus and one digit", "$" + berlin + "0A*+A", true, 52.5125, 13.375, 48.2, 1,
       9, true, true},
      {"checksum digits padded with a space", "$" + berlin + "0A* A", true, 52.5125, 13.375, 48.2,
       1, 9, true, true},
      {"checksum with one digit only", "$" + berlin + "0A*A", true, 52.5125, 13.375, 48.2, 1, 9,
       false, true},
      {"star without digits", "$" + berlin + "*", true, 52.5125, 13.375, 48.2,
       1, 9, false, true},
      {"empty position", with_checksum("GPGGA,001901.00,,,,,0,00,99.99,,,,,,"), false},
      {"quality 0 with position",
       with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,0,09,0.9,48.2,M,39.1,M,,"), true,
       52.5125, 13.375, 48.2, 0, 9, true, false},
      {"position 0,0 with quality 1",
       with_checksum("GPGGA,123519,0000.0000,N,00000.0000,E,1,09,0.9,48.2,M,39.1,M,,"), true, 0,
       0, 48.2, 1, 9, true, false},
      // Positions that cannot be read without a guess.
      {"W on latitude",
       with_checksum("GPGGA,123519,5230.7500,W,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"S on longitude",
       with_checksum("GPGGA,123519,5230.7500,N,01322.5000,S,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"hemisphere X",
       with_checksum("GPGGA,123519,5230.7500,X,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"lower-case hemisphere",
       with_checksum("GPGGA,123519,5230.7500,n,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"empty hemisphere",
       with_checksum("GPGGA,123519,5230.7500,,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"two-character hemisphere",
       with_checksum("GPGGA,123519,5230.7500,SS,01322.5000,W,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"negative magnitude with S",
       with_checksum("GPGGA,123519,-4718.000,S,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"negative zero magnitude",
       with_checksum("GPGGA,123519,-0.0,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"latitude minutes 75",
       with_checksum("GPGGA,123519,4775.0000,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"longitude minutes exactly 60",
       with_checksum("GPGGA,123519,5230.7500,N,01360.0000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"minutes just under 60",
       with_checksum("GPGGA,123519,5259.9999,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), true,
       52.0 + 59.9999 / 60.0, 13.375, 48.2, 1, 9, true, true},
      {"plus sign on magnitude",
       with_checksum("GPGGA,123519,+5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), true,
       52.5125, 13.375, 48.2, 1, 9, true, true},
      {"latitude 99999999.0 has 99 minutes",
       with_checksum("GPGGA,123519,99999999.0,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      // Impossible but readable: left to the fix check.
      {"latitude 91 degrees",
       with_checksum("GPGGA,123519,9100.0000,N,36000.0000,E,1,09,0.9,48.2,M,39.1,M,,"), true,
       91.0, 360.0, 48.2, 1, 9, true, true},
      {"talker GL", with_checksum("GL" + berlin.substr(2)), false},
      {"lower-case name", with_checksum("gpgga" + berlin.substr(5)), false},
      {"14 fields", with_checksum(berlin.substr(0, berlin.size() - 1)), false},
      {"sats 256, quality +1",
       with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,+1,256,0.9,48.2,M,39.1,M,,"), true,
       52.5125, 13.375, 48.2, 1, 0, true, true},
      {"sats -1, quality 255",
       with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,255,-1,0.9,48.2,M,39.1,M,,"), true,
       52.5125, 13.375, 48.2, 255, 0, true, true},
      {"unreadable altitude is 0.0",
       with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,48.2m,M,39.1,M,,"), true,
       52.5125, 13.375, 0.0, 1, 9, true, true},
      {"negative altitude with exponent",
       with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,-1.5E1,M,39.1,M,,"), true,
       52.5125, 13.375, -15.0, 1, 9, true, true},
      {"nan latitude", with_checksum("GPGGA,1,nan,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"),
       false},
      {"inf longitude", with_checksum("GPGGA,1,5230.75,N,inf,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"hex float latitude",
       with_checksum("GPGGA,1,0x1p4,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"trailing junk on latitude",
       with_checksum("GPGGA,1,5230.75x,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"leading space on longitude",
       with_checksum("GPGGA,1,5230.75,N, 01322.5,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"lone decimal point", with_checksum("GPGGA,1,.,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"),
       false},
      {"exponent without digits",
       with_checksum("GPGGA,1,5230e,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"), false},
      {"beyond a double", with_checksum("GPGGA,1,1e999,N,01322.5,E,1,09,0.9,48.2,M,39.1,M,,"),
       false},
      {"fraction of a minute only", with_checksum("GPGGA,1,5230.75,N,.5,E,1,09,0.9,48.2,M,39.1,M,,"),
       true, 52.5125, 0.5 / 60.0, 48.2, 1, 9, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.line);
    const NmeaSentence s = parse_nmea_sentence(c.line);
    if (!c.gga) {
      EXPECT_TRUE(std::holds_alternative<UnrecognisedSentence>(s));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<GgaSentence>(s));
    const auto& g = std::get<GgaSentence>(s);
    // The table holds rounded decimals, such as -70.67066666666667 for 70 + 40.24 / 60, so exact
    // equality would be too strict. 1e-9 degrees is about a tenth of a millimetre on the ground.
    EXPECT_NEAR(g.lat, c.lat, 1e-9);
    EXPECT_NEAR(g.lon, c.lon, 1e-9);
    EXPECT_DOUBLE_EQ(g.alt, c.alt);
    EXPECT_EQ(g.quality, c.quality);
    // The rows with 256 and -1 satellites both expect 0, not a value clamped or wrapped to 255.
    // Such a count does not cost the sentence its position.
    EXPECT_EQ(g.sats, c.sats);
    EXPECT_EQ(g.crc_ok, c.crc_ok);
    EXPECT_EQ(g.raw, c.line);
    EXPECT_EQ(gga_is_fix(g), c.fix);
  }
}

TEST(NmeaGga, FixCarriesNoUbxValues) {
  const std::string line =
      with_checksum("GNGGA,123519,5230.7500,N,01322.5000,E,2,09,0.9,48.2,M,39.1,M,,");
  std::string bad = line;
  bad.back() = bad.back() == '0' ? '1' : '0';
  // The same sentence with a right and a wrong checksum must give the same fix but for crc and the
  // raw text: a bad sum is passed on to whoever uses the fix.
  for (const auto& [text, crc] : {std::pair{line, true}, std::pair{bad, false}}) {
    SCOPED_TRACE(text);
    const auto s = parse_nmea_sentence(text);
    ASSERT_TRUE(std::holds_alternative<GgaSentence>(s));
    const GpsFix f = fix_from_gga(std::get<GgaSentence>(s), 12.0, "D-EABC");
    EXPECT_EQ(f.protocol, "nmea");
    EXPECT_EQ(f.raw_nmea, text);
    EXPECT_EQ(f.crc, crc);
    EXPECT_EQ(f.fixqual, 2u);
    EXPECT_EQ(f.sats, 9u);
    EXPECT_NEAR(f.lat, 52.5125, 1e-12);
    EXPECT_NEAR(f.lon, 13.375, 1e-12);
    EXPECT_DOUBLE_EQ(f.alt, 48.2);
    EXPECT_EQ(f.agl, 12.0);
    EXPECT_EQ(f.rxname, "D-EABC");
    // A GGA carries a dilution value, but it is not a PDOP.
    EXPECT_FALSE(f.hacc || f.vacc || f.speed || f.heading || f.pdop);
  }
}

TEST(NmeaRmc, RecognisedWithTwelveFields) {
  struct Case {
    const char* line;
    bool rmc;
  };
  // Twelve fields, counting the name, are the minimum; the first two rows have 13. Status V, empty
  // fields and a missing checksum do not prevent recognition, but the talker GL does. "$GPRM"
  // covers a line too short to hold a full name.
  const Case cases[] = {
      {"$GNRMC,204221.00,A,4624.27601,N,11701.24518,W,0.045,,240324,,,A*73", true},
      {"$GPRMC,001902.00,V,,,,,,,020211,,,N*77", true},
      {"$GPRMC,1,V,,,,,,,,,x", true},   // 12 fields
      {"$GPRMC,1,V,,,,,,,,x", false},   // 11 fields
      {"$GLRMC,001902.00,V,,,,,,,020211,,,N*77", false},
      {"$GPRM", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto s = parse_nmea_sentence(c.line);
    EXPECT_EQ(std::holds_alternative<RmcSentence>(s), c.rmc);
    EXPECT_EQ(std::holds_alternative<UnrecognisedSentence>(s), !c.rmc);
  }
}

TEST(NmeaLineBuffer, AssemblyTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Character 257, the first b, finds the buffer full: it is lost together with the 256 before it,
  // and collecting restarts with the next one. That leaves 300 - 257 = 43 characters.
  const std::string long300 = std::string(256, 'a') + std::string(44, 'b');
  // Empty lines are handed out too, so callers must be ready for them. A '$' that arrives after
  // 256 characters begins a new line; treated as an overflow it would be lost and only GP would
  // remain.
  const Case cases[] = {
      {"CR LF ends a sentence", "$GPTXT,x*00\r\n", {"$GPTXT,x*00"}},
      {"control bytes vanish", std::string("$GP\x01TXT\x7F,\tx\r\xFF\n"), {"$GPTXT,x"}},
      {"spaces trimmed, empty lines kept", "  $GPTXT,a b  \n\n   \n", {"$GPTXT,a b", "", ""}},
      {"no line feed, no line", "$GPTXT,never ends\r", {}},
      {"256 characters are kept", std::string(256, 'a') + "\n", {std::string(256, 'a')}},
      {"257th character throws the line away", long300 + "\n", {std::string(43, 'b')}},
      // Mended: a '$' starts its own line, so debris in front cannot hide it.
      {"dollar drops what came before", "b\x62garbage$GPGGA,1\n", {"$GPGGA,1"}},
      {"dollar after a full buffer", std::string(256, 'a') + "$GP\n", {"$GP"}},
      {"two sentences without line feed between", "$GPA,1$GPB,2\n", {"$GPB,2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NmeaLineBuffer buf;
    EXPECT_EQ(lines_of(buf, c.bytes), c.lines);
  }
}

TEST(NmeaLineBuffer, ClearAbandonsPartialLine) {
  NmeaLineBuffer buf;
  EXPECT_TRUE(lines_of(buf, "half a li").empty());
  // Without this call the next line feed would deliver "half a line", text from before and after
  // the interruption joined into one.
  buf.clear();
  EXPECT_EQ(lines_of(buf, "ne\n"), std::vector<std::string>{"ne"});
}

// The whole route of a line: a sentence after the printable debris of a UBX
// frame, which the unmended rule turned into one Unrecognised line.
TEST(NmeaLineBuffer, SentenceAfterUbxDebrisIsParsed) {
  const std::string gga =
      with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,");
  // Every byte of an ACK-ACK frame but its last reaches the line buffer.
  const std::string debris = "\xB5\x62\x05\x01\x02\x00\x06\x24\x32";
  NmeaLineBuffer buf;
  const auto lines = lines_of(buf, debris + gga + "\r\n");
  ASSERT_EQ(lines.size(), 1u);
  const auto s = parse_nmea_sentence(lines[0]);
  ASSERT_TRUE(std::holds_alternative<GgaSentence>(s));
  EXPECT_TRUE(std::get<GgaSentence>(s).crc_ok);
}

}  // namespace
}  // namespace tervald::gps

namespace tervald::gps {
namespace {

TEST(NmeaGga, TimeOfDayTable) {
  struct Case {
    const char* field;
    std::optional<std::int64_t> us;
  };
  // 123519 is 12 * 3600 + 35 * 60 + 19 = 45319 seconds, given in microseconds. The fraction is
  // read by decimal place, so .05 is 50000, and digits past the sixth are cut off, not rounded:
  // .1234567 gives 123456. 235960.99 passes as a leap second, so a value can exceed 86400000000,
  // the length of a day; 123560 is refused.
  const Case cases[] = {
      {"123519", 45319000000},      {"204212.30", 74532300000},   {"000000.000", 0},
      {"000000.05", 50000},         {"235959.123456", 86399123456}, {"235959.1234567", 86399123456},
      {"235960.99", 86400990000},   {"235959.5", 86399500000},     {"", std::nullopt},
      {"12351", std::nullopt},      {"2435", std::nullopt},        {"240000", std::nullopt},
      {"126000", std::nullopt},     {"123560", std::nullopt},      {"123519.x", std::nullopt},
      {"1235x9", std::nullopt},     {"123519x5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string body =
        std::string("GPGGA,") + c.field + ",5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,";
    const auto s = parse_nmea_sentence(with_checksum(body));
    // This holds for the unreadable times too: they leave time_of_day_us empty but the sentence is
    // still a GGA.
    ASSERT_TRUE(std::holds_alternative<GgaSentence>(s));
    EXPECT_EQ(std::get<GgaSentence>(s).time_of_day_us, c.us);
  }
}

// The quick decimal path must give the very double the general one gives.
TEST(NmeaGga, AltitudeReadsExactlyAsStrtod) {
  // The standard fixes the sequence of mt19937_64, and plain % avoids the distributions, whose
  // results may differ between libraries. The texts are therefore the same in every run.
  std::mt19937_64 rng(20260317);
  SCOPED_TRACE("seed 20260317");
  for (int i = 0; i < 20000; ++i) {
    // With 1 to 8 integer digits and 0 to 11 decimals a text has up to 19 digits. A double holds
    // every integer exactly only up to 2^53, about 9.0e15, so the longer texts exceed what one
    // exact integer can carry and must still match.
    const int int_digits = static_cast<int>(rng() % 8) + 1;
    const int frac_digits = static_cast<int>(rng() % 12);
    std::string text = rng() % 2 ? "-" : "";
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || rng() % 2) text += '.';
    for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    const auto s = parse_nmea_sentence(
        with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9," + text + ",M,39.1,M,,"));
    ASSERT_TRUE(std::holds_alternative<GgaSentence>(s)) << text;
    // No tolerance: a difference in the last bit fails. Only the sign of a zero goes unchecked,
    // since -0.0 == 0.0.
    ASSERT_EQ(std::get<GgaSentence>(s).alt, std::strtod(text.c_str(), nullptr)) << text;
  }
}

TEST(NmeaGga, FixTakesOverTheRawLine) {
  auto s = parse_nmea_sentence(
      with_checksum("GPGGA,123519,5230.7500,N,01322.5000,E,1,09,0.9,48.2,M,39.1,M,,"));
  auto& gga = std::get<GgaSentence>(s);
  // Copied before the move below, after which gga.raw may hold anything and cannot serve as the
  // expected text.
  const std::string raw = gga.raw;
  const GpsFix copied = fix_from_gga(gga, 1.0, "rx");
  EXPECT_EQ(gga.raw, raw);
  const GpsFix moved = fix_from_gga(std::move(gga), 1.0, "rx");
  EXPECT_EQ(copied.raw_nmea, raw);
  EXPECT_EQ(moved.raw_nmea, raw);
}

}  // namespace
}  // namespace tervald::gps
