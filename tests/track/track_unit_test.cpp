/*
 * Calls the track code directly, with no database and no run of the program: time parsing,
 * splitting fixes into flights, longitude windows, the command line, stored text and the IGC
 * writer. Many tests walk a table of inputs and expected results, with SCOPED_TRACE naming the
 * case that failed, so a new rule is usually one more row. The tests share no state; the IGC test
 * alone writes a file, which it reads back byte by byte.
 */
#include <gtest/gtest.h>

#include "track/export_writer.h"
#include "track/fleet_status.h"
#include "track/flights.h"
#include "track/longitude.h"
#include "track/output.h"
#include "track/stored_text.h"
#include "track/track_cli.h"
#include "track/utc_time.h"

namespace tervald::track {
namespace {

// Each accepted text is checked through iso_millis, so the test covers parsing and formatting
// together.
TEST(UtcTime, ParsesDatesAndTimesAndRejectsImpossibleOnes) {
  struct Case {
    const char* text;
    std::optional<std::string> iso;  // nullopt: rejected
  };
  // A date alone means midnight, T or a space may separate the time, and seconds, fraction and Z
  // are optional. An hour without minutes, a bare decimal point and seven fraction digits are
  // rejected. The 1969 row is -100,000 microseconds: formatting must round down to second 59 and
  // keep .900, where division towards zero would land in 1970.
  const Case cases[] = {
      {"2026-07-16", "2026-07-16T00:00:00.000Z"},
      {"2026-07-16T10:04", "2026-07-16T10:04:00.000Z"},
      {"2026-07-16 10:04:05", "2026-07-16T10:04:05.000Z"},
      {"2026-07-16T10:04:05.25Z", "2026-07-16T10:04:05.250Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      {"1969-12-31T23:59:59.9", "1969-12-31T23:59:59.900Z"},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-07-16T24:00", std::nullopt},
      {"2026-07-16T10", std::nullopt},
      {"2026-07-16T10:04:05.", std::nullopt},
      {"2026-07-16T10:04:05.1234567", std::nullopt},
      {"16.07.2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_utc(c.text);
    // Stops the test on a mismatch, so that c.iso is known to hold a value wherever t does.
    ASSERT_EQ(t.has_value(), c.iso.has_value());
    if (t) {
      EXPECT_EQ(iso_millis(*t), *c.iso);
    }
  }
}

TEST(UtcTime, CivilRoundTripsAcrossCenturies) {
  // The epoch, the leap day 2000-02-29, the last microsecond of 2099, and one microsecond before
  // the epoch, where the day number is negative.
  for (const MicrosUtc t : {MicrosUtc{0}, MicrosUtc{951'782'400'000'000}, MicrosUtc{4'102'444'799'999'999},
                            MicrosUtc{-1}}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(micros_from_civil(civil_from_micros(t)), t);
  }
  EXPECT_EQ(table_time(*parse_utc("2000-03-01T12:00:00")), "2000-03-01 12:00:00");
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds; the hours are not padded.
  EXPECT_EQ(duration_text(3'723'000'000), "1:02:03");
}

// The defaults put fixes on one spot, so a flight gains distance only where a test passes another
// position.
FlightPoint point(std::string_view plane, MicrosUtc t, double lat = 47.0, double lon = 8.0) {
  FlightPoint p;
  p.rxname = plane;
  p.time = t;
  p.lat = lat;
  p.lon = lon;
  p.alt = 500.0;
  p.agl = 100.0;
  return p;
}

// A gap starts a new flight only when it exceeds the limit: 1120 - 1000 = 120 s stays together,
// 1241 - 1120 = 121 s splits. Numbers follow the start time over all planes, not the order of
// adding: B starts at 1100 and becomes number 2, between A's flights at 1000 and 1241.
TEST(FlightSplitter, SplitsAtGapsAndPlanesAndNumbersByStart) {
  constexpr MicrosUtc s = 1'000'000;
  FlightSplitter splitter(120);
  // Ordered by plane then time, as the query delivers them.
  splitter.add(point("A", 1000 * s));
  splitter.add(point("A", 1120 * s, 47.001));  // exactly the limit: same flight
  splitter.add(point("A", 1241 * s));          // 121 s later: a new flight
  splitter.add(point("B", 1100 * s));          // another plane: a new flight
  const std::vector<Flight> flights = splitter.finish();
  ASSERT_EQ(flights.size(), 3u);
  EXPECT_EQ(flights[0].plane, "A");
  EXPECT_EQ(flights[0].fixes, 2u);
  EXPECT_NEAR(flights[0].distance_m, 111.2, 0.1);  // 0.001 degree of latitude
  EXPECT_EQ(flights[1].plane, "B");
  EXPECT_EQ(flights[1].number, 2u);
  EXPECT_EQ(flights[2].start, 1241 * s);
  EXPECT_EQ(flights[2].number, 3u);

  // An empty plane name and a missing start time select everything; the order turns to newest
  // first while the numbers stay as assigned.
  const auto newest_first = select_flights(flights, "", std::nullopt);
  ASSERT_EQ(newest_first.size(), 3u);
  EXPECT_EQ(newest_first[0].number, 3u);
  // The limit applies to the start of a flight: A's first one runs from 1000 to 1120 s and is left
  // out, although it ends after 1100.
  EXPECT_EQ(select_flights(flights, "A", 1100 * s).size(), 1u);
  EXPECT_TRUE(select_flights(flights, "C", std::nullopt).empty());
}

TEST(Longitude, WindowTakesTheShortWayRoundAndPointsFollowIt) {
  struct Case {
    const char* name;
    // The last two are the extremes of the same longitudes with 360 added to the negative ones, so
    // -0.5 counts as 359.5.
    double min, max, min_east, max_east;  // as the summary query gives them
    double west, east;
  };
  // The narrower of the two spans wins. Across the antimeridian the plain values span 359.9
  // degrees and the shifted ones 0.1, so the window runs past 180. Across Greenwich it is 1
  // against 359. Where both spans are equal, as in the first and last rows, the plain values are
  // kept.
  const Case cases[] = {
      {"east of Greenwich", 8.0, 8.5, 8.0, 8.5, 8.0, 8.5},
      {"across Greenwich", -0.5, 0.5, 0.5, 359.5, -0.5, 0.5},
      {"across the antimeridian", -179.95, 179.95, 179.95, 180.05, 179.95, 180.05},
      {"west of it only", -179.95, -179.5, 180.05, 180.5, -179.95, -179.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LonWindow w = lon_window(c.min, c.max, c.min_east, c.max_east);
    EXPECT_DOUBLE_EQ(w.west, c.west);
    EXPECT_DOUBLE_EQ(w.east, c.east);
  }
  // The second argument is the longitude to stay near: -179.95 near 180 becomes 180.05 by adding
  // 360, and 179.95 near -180 becomes -180.05. A point already close is unchanged.
  EXPECT_DOUBLE_EQ(unwrap_lon(-179.95, 180.0), 180.05);
  EXPECT_DOUBLE_EQ(unwrap_lon(179.95, -180.0), -180.05);
  EXPECT_DOUBLE_EQ(unwrap_lon(8.5, 8.0), 8.5);
  EXPECT_DOUBLE_EQ(unwrap_lon(-0.5, 0.0), -0.5);
}

TEST(TrackCli, ParsesCommandsAndRejectsBadCombinations) {
  struct Case {
    std::vector<std::string> args;
    int status;          // 0 with a cli, else the exit status
    std::string in_err;  // part of standard error
  };
  // An export needs either --flight or all of --plane, --from and --to, and never a mix. "-5"
  // after --gap is read as an option, not as a negative number, hence the message about a missing
  // value. The plot's file name picks its format by the ending.
  const Case cases[] = {
      {{"flights"}, 0, ""},
      {{"-c", "x.conf", "flights", "--plane", "D-EABC", "--since", "2026-07-01"}, 0, ""},
      {{"export", "--flight", "3", "--format", "igc", "-o", "f.igc"}, 0, ""},
      {{"export", "--plane", "P", "--from", "2026-07-01", "--to", "2026-07-02", "--format=csv"}, 0, ""},
      {{"export", "--flight", "3", "--format", "geojson", "--points"}, 0, ""},
      {{"plot", "--flight", "1", "-o", "a.svg", "--width", "800"}, 0, ""},
      {{}, 2, "a subcommand is required"},
      {{"fly"}, 2, "unrecognized subcommand 'fly'"},
      {{"export", "--flight", "3"}, 2, "'--format <FORMAT>' is required"},
      {{"export", "--format", "gpx"}, 2, "give either '--flight <N>'"},
      {{"export", "--plane", "P", "--from", "2026-07-01", "--format", "gpx"}, 2, "give either"},
      {{"export", "--flight", "1", "--plane", "P", "--format", "gpx"}, 2, "cannot be used with"},
      {{"export", "--flight", "0", "--format", "gpx"}, 2, "invalid value '0' for '--flight <N>'"},
      {{"export", "--flight", "1", "--format", "shp"}, 2, "possible values: gpx, kml, igc"},
      {{"export", "--flight", "1", "--format", "gpx", "--points"}, 2, "only applies to"},
      {{"export", "--plane", "P", "--from", "2026-07-02", "--to", "2026-07-01", "--format", "gpx"},
       2, "later than"},
      {{"flights", "--since", "yesterday"}, 2, "invalid value 'yesterday' for '--since <DATE>'"},
      {{"flights", "--gap", "-5"}, 2, "a value is required for '--gap <SECONDS>'"},
      {{"flights", "--plane", "A", "--plane", "B"}, 2, "cannot be used multiple times"},
      {{"flights", "--format", "gpx"}, 2, "unexpected argument '--format'"},
      {{"plot", "--flight", "1"}, 2, "'--output <FILE>' is required"},
      {{"plot", "--flight", "1", "-o", "a.jpg"}, 2, "must end in .png or .svg"},
      {{"plot", "--flight", "1", "-o", "a.png", "--height", "99"}, 2, "99 is not in 100..=10000"},
  };
  for (const Case& c : cases) {
    // The parser takes a whole argument vector, so the program's path comes first and the case's
    // arguments after it.
    std::vector<std::string> args = {"/usr/bin/tervald-track"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const TrackCliOutcome outcome = parse_track_cli(args);
    EXPECT_EQ(outcome.cli.has_value(), c.status == 0) << outcome.err;
    if (c.status != 0) {
      // A rejected command line must give the expected status, an "error: " line with the case's
      // text, and the pointer to --help.
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_NE(outcome.err.find("error: " ), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find(c.in_err), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find("For more information, try '--help'."), std::string::npos);
    }
  }
}

TEST(TrackCli, StatusWindowAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t window_s;  // -1: a usage error naming `in_err`
    std::string in_err;
  };
  // A bare number counts seconds and a suffix s, m, h or d scales it: 15m is 900. The row without
  // arguments pins the default of one day. The upper limit is inclusive, 3653d passing and 3654d
  // not; zero is refused in any unit, and a number too large for the integer is an error rather
  // than a wrapped value.
  const Case cases[] = {
      {{}, 86'400, ""},
      {{"--window", "3600"}, 3600, ""},
      {{"--window", "90s"}, 90, ""},
      {{"--window=15m"}, 900, ""},
      {{"--window", "24h", "--json", "--gap", "60"}, 86'400, ""},
      {{"--window", "7d"}, 7 * 86'400, ""},
      {{"--window", "3653d"}, 3653 * 86'400, ""},
      {{"--window", "3654d"}, -1, "expected a duration from 1 s to 3653 d"},
      {{"--window", "0"}, -1, "expected a duration"},
      {{"--window", "0h"}, -1, "expected a duration"},
      {{"--window", "h"}, -1, "invalid value 'h' for '--window <DURATION>'"},
      {{"--window", "24x"}, -1, "invalid value '24x'"},
      {{"--window", "1.5h"}, -1, "invalid value '1.5h'"},
      {{"--window", "99999999999999999999d"}, -1, "invalid value"},
      {{"--flight", "1"}, -1, "unexpected argument '--flight'"},
      {{"--json", "--json"}, -1, "cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"tervald-track", "status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const TrackCliOutcome outcome = parse_track_cli(args);
    // A rejected case ends here, since there is no cli to look into.
    if (c.window_s < 0) {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_NE(outcome.err.find(c.in_err), std::string::npos) << outcome.err;
      continue;
    }
    ASSERT_TRUE(outcome.cli) << outcome.err;
    EXPECT_EQ(outcome.cli->command, Command::Status);
    EXPECT_EQ(outcome.cli->window_s, c.window_s);
  }
}

TEST(FleetStatus, PlaneOfStatusText) {
  struct Case {
    std::string text;
    std::string plane;
  };
  // The plane is the text between ", receiver:" and the last ", fixes:", so a name may itself hold
  // commas or even ", fixes:1". In the device path the key follows a slash, not a comma and space,
  // and is passed over. Text of another shape gives an empty name.
  const Case cases[] = {
      {"[GPS] mode:UBX, device:/dev/ttyACM0, receiver:D-EABC, fixes:12", "D-EABC"},
      {"[GPS] mode:SIM, device:/tmp/x, receiver:D-E, ABC, fixes:1, fixes:2", "D-E, ABC, fixes:1"},
      // A device name holding the key does not name the plane.
      {"[GPS] mode:SIM, device:/tmp/receiver:X, receiver:D-OK, fixes:0", "D-OK"},
      {"[GPS] mode:SIM, device:/tmp/a, receiver:, fixes:0", ""},
      {"something else", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plane_of_status_text(c.text), c.plane);
  }
}

TEST(TrackCli, HelpAndVersion) {
  TrackCliOutcome main_help = parse_track_cli({"tervald-track", "--help"});
  EXPECT_EQ(main_help.status, 0);
  EXPECT_NE(main_help.out.find("Usage: tervald-track [OPTIONS] <COMMAND>"), std::string::npos);
  // The spaces are part of the match: they pin the alignment of the command column.
  EXPECT_NE(main_help.out.find("  export   Write one flight"), std::string::npos);
  TrackCliOutcome export_help = parse_track_cli({"tervald-track", "export", "-h"});
  EXPECT_NE(export_help.out.find("--format <FORMAT>"), std::string::npos) << export_help.out;
  // An exact match, so this line has to change together with the program's version.
  EXPECT_EQ(parse_track_cli({"tervald-track", "-V"}).out, "tervald-track 0.7.0\n");
}

TEST(ExportHelpers, HdopOfGgaSentences) {
  // HDOP is the ninth comma-separated field, after the satellite count 08. The talker may be GP or
  // GN; an empty field gives no value rather than 0, and so does a sentence of another type.
  EXPECT_EQ(detail::gga_hdop("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"),
            0.9);
  EXPECT_EQ(detail::gga_hdop("$GNGGA,123519,4807.038,N,01131.000,E,1,08,,545.4,M,46.9,M,,*47"),
            std::nullopt);
  EXPECT_EQ(detail::gga_hdop("$GPRMC,123519,A"), std::nullopt);
}

// One table of what a stored name may hold: XML keeps exactly its Char
// production and replaces the rest with U+FFFD; a terminal sees every
// control, formatting character and stray byte as an escape.
TEST(StoredText, XmlKeepsItsCharsAndTerminalsSeeEscapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string xml;
    std::string visible;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Invalid UTF-8 costs one U+FFFD per valid prefix or stray byte: the truncated E2 82 gives one,
  // the encoded surrogate three. The visible form escapes those bytes singly. The digit 2 is
  // written \x32 because a hex escape would otherwise swallow it, and the text with a NUL needs
  // its explicit length. Names that are empty or have a space at either end are quoted, or a table
  // would hide it.
  const Case cases[] = {
      {"plain", "D-EABC", "D-EABC", "D-EABC"},
      {"markup stays for the XML writer to escape", "D-T&<\"'>,", "D-T&<\"'>,", "D-T&<\"'>,"},
      {"umlaut and a letter past the BMP", "D-\xC3\x84\xF0\x9F\x9B\xA9",
       "D-\xC3\x84\xF0\x9F\x9B\xA9", "D-\xC3\x84\xF0\x9F\x9B\xA9"},
      {"TAB LF CR", "a\tb\nc\rd", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"escape sequence", "\x1B[31mRED\x1B[0m", fffd + "[31mRED" + fffd + "[0m",
       "\\x1b[31mRED\\x1b[0m"},
      {"NUL and DEL", std::string("a\0b\x7F", 4), "a" + fffd + "b\x7F", "a\\x00b\\x7f"},
      {"U+FFFE and U+FFFF", "D-\xEF\xBF\xBE\xEF\xBF\xBF", "D-" + fffd + fffd,
       "D-\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"U+FFFD and U+E000 are characters", "\xEF\xBF\xBD\xEE\x80\x80", "\xEF\xBF\xBD\xEE\x80\x80",
       "\xEF\xBF\xBD\xEE\x80\x80"},
      {"C1 CSI", "D-\xC2\x9B\x32J", "D-\xC2\x9B\x32J", "D-\\u009b2J"},
      {"right-to-left override", "D-\xE2\x80\xAEXYZ", "D-\xE2\x80\xAEXYZ", "D-\\u202eXYZ"},
      {"line separator", "a\xE2\x80\xA8z", "a\xE2\x80\xA8z", "a\\u2028z"},
      {"stray continuation byte", "a\x80z", "a" + fffd + "z", "a\\x80z"},
      {"truncated sequence takes its valid prefix", "a\xE2\x82z", "a" + fffd + "z", "a\\xe2\\x82z"},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd, "\\xed\\xa0\\x80"},
      {"overlong slash", "\xC0\xAF", fffd + fffd, "\\xc0\\xaf"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "\\xf4\\x90\\x80\\x80"},
      {"backslash", "a\\x1b", "a\\x1b", "a\\\\x1b"},
      {"trailing space is quoted", "D-MIX ", "D-MIX ", "\"D-MIX \""},
      {"leading space, quote inside", " \"Q\"", " \"Q\"", "\" \\\"Q\\\"\""},
      {"empty", "", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_text(c.input), c.xml);
    // A stored backslash is doubled, so that the literal text \x1b cannot be taken for an escaped
    // control character.
    EXPECT_EQ(visible_text(c.input), c.visible);
  }
  // Five bytes but four characters: the width counts the two-byte letter once.
  EXPECT_EQ(text_columns(visible_text("D-\xC3\x84X")), 4u);
}

TEST(IgcWriter, FixedWidthRecordsWithRoundedMinutesAndSignedAltitude) {
  const std::string path = testing::TempDir() + "/igc_writer_test.igc";
  {
    // The writer and its output live in this block, so both are gone before the file is read back.
    Result<Output> out = Output::open(path);
    ASSERT_TRUE(out) << out.error().report();
    ExportInfo info;
    info.plane = "D-\xC3\x84X\r\n";  // non-ASCII and a line break are not kept
    info.first = *parse_utc("2026-07-16T23:59:59.95");
    auto writer = make_writer(Format::Igc, info, *out);
    writer->begin();
    TrackRow row;
    row.time = info.first;
    row.lat = -33.9999999;  // 59.999994 minutes round up to the next degree
    row.lon = 8.5;
    row.alt = -12.4;
    row.fixqual = 3;
    row.protocol = "ubx";
    writer->add(row);
    // Past midnight: the record's time restarts at 000000, while the date header keeps the day of
    // info.first.
    row.time = *parse_utc("2026-07-17T00:00:00.05");
    row.lat = 47.5;
    row.lon = -122.25;
    row.alt = 123456.0;  // beyond five digits: clamped
    row.fixqual = 2;     // 2D
    writer->add(row);
    // The writer must finish its records before the output is committed.
    ASSERT_TRUE(writer->end());
    ASSERT_TRUE(out->commit());
  }
  // Binary mode keeps CR LF as written. At most 4096 bytes are read, so a longer file would be cut
  // off here.
  const std::string text = [&] {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string s(4096, '\0');
    s.resize(std::fread(s.data(), 1, s.size(), f));
    std::fclose(f);
    return s;
  }();
  EXPECT_NE(text.find("HFDTEDATE:160726,01\r\n"), std::string::npos);
  // One question mark per byte, not per character: the umlaut gives two, CR and LF one each.
  EXPECT_NE(text.find("HFGIDGLIDERID:D-??X??\r\n"), std::string::npos);
  // The line breaks on both sides pin the whole record. The latitude rounds to 34 degrees 00.000
  // minutes S instead of showing 60 minutes, -12.4 m becomes -0012, and the last digit is the
  // tenth of a second, cut from .95 to 9 so that it cannot carry into the next second.
  EXPECT_NE(text.find("\r\nB2359593400000S00830000EA00000-00129\r\n"), std::string::npos) << text;
  // V marks the 2D fix where the record above has A; 123456 m is held at 99999, since a sixth
  // digit would shift the rest of the line.
  EXPECT_NE(text.find("\r\nB0000004730000N12215000WV00000999990\r\n"), std::string::npos) << text;
  std::size_t start = 0;
  // Walks the file record by record: none may exceed 76 characters, and B records are exactly 36.
  // A missing CR LF stops the test, as no further record could be cut out.
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every record ends in CR LF";
    const std::string line = text.substr(start, end - start);
    EXPECT_LE(line.size(), 76u) << line;
    if (line[0] == 'B') {
      EXPECT_EQ(line.size(), 36u) << line;
    }
    start = end + 2;
  }
}

}  // namespace
}  // namespace tervald::track
