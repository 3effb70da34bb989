// The flight table against the test server: flights split at gaps, planes
// interleaved, the receiver's time preferred over the write time, and the
// clear errors for a plane or a table without rows.
#include <gtest/gtest.h>

#include <sstream>

#include "db/track_db.h"
#include "support/daemon_config.h"
#include "track/track_source.h"
#include "track_support.h"

namespace tervald::test {
namespace {

using track::parse_utc;
using track::RangeSummary;

// Builds a straight northward track: fix i lies i * step_s seconds after `from`, so count fixes
// span (count - 1) * step_s seconds, and 151 fixes 2 s apart cover 300 s. `from` must be a time
// parse_utc accepts, since its result is dereferenced unchecked. fix_time stays untouched; a test
// that wants a receiver time sets it afterwards.
std::vector<FixRow> run_of(const std::string& plane, const std::string& from, int count,
                           int step_s, double lat0) {
  std::vector<FixRow> rows;
  const MicrosUtc start = *parse_utc(from);
  for (int i = 0; i < count; ++i) {
    FixRow r;
    r.plane = plane;
    // The cast comes first so the whole product is computed in MicrosUtc; in a 32-bit int it would
    // overflow once i * step_s passed 2147 seconds.
    r.utctime = start + static_cast<MicrosUtc>(i) * step_s * 1'000'000;
    r.lat = lat0 + i * 0.0001;  // 11.1 m a step northwards
    r.lon = 8.0;
    r.alt = 400.0 + i;
    // Dividing by 2.0 keeps the half metres: fix 150 has an AGL of 85.0, and fix 90 has 55.0. The
    // expected table figures rest on these.
    r.agl = 10.0 + i / 2.0;
    rows.push_back(r);
  }
  return rows;
}

// A newline at the end of the text adds no empty last element, so the size is the number of
// printed lines. A carriage return before a newline stays in the string, which matters for an
// exact comparison of CSV lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Plane A flies 10:00-10:05 and, after a ten-minute pause, 10:15-10:20;
// plane B flies 10:01-10:04, its rows interleaved with A's in the table.
class FlightTable : public testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so these rows are inserted again every time.
  void SetUp() override {
    auto a1 = run_of("A", "2026-07-16T10:00:00", 151, 2, 47.0);
    auto b = run_of("B", "2026-07-16T10:01:00", 91, 2, 46.0);
    auto a2 = run_of("A", "2026-07-16T10:15:00", 151, 2, 47.5);
    std::vector<FixRow> interleaved;
    for (std::size_t i = 0; i < a1.size(); ++i) {
      interleaved.push_back(a1[i]);
      // A's row 30 and B's row 0 both fall on 10:01:00, so from there to 10:04:00 (i = 120) the
      // two planes alternate with equal times. Splitting by time alone, without regard to the
      // plane, would merge them.
      if (i >= 30 && i - 30 < b.size()) interleaved.push_back(b[i - 30]);
    }
    interleaved.insert(interleaved.end(), a2.begin(), a2.end());
    fixture_.insert(interleaved);
  }
  TrackDbFixture fixture_{FixTimeColumn::Absent};
};

// Flights are numbered by start time, oldest as 1, but listed newest first, so the first line
// below the header carries the highest number.
TEST_F(FlightTable, SplitsAtGapsNewestFirstWithTheirFigures) {
  const ProcessResult r = fixture_.run({"flights"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0],
            "#  plane  start (UTC)          end (UTC)            duration  fixes  max alt m  "
            "max AGL m  distance km");
  // From run_of: highest altitude 400 + 150 = 550, highest AGL 10 + 150 / 2 = 85, and 150 steps of
  // 11.1 m make 1.7 km.
  EXPECT_EQ(lines[1],
            "3  A      2026-07-16 10:15:00  2026-07-16 10:20:00   0:05:00    151        550  "
            "       85          1.7");
  // 91 fixes give 90 steps: altitude 490, AGL 55 and 1.0 km.
  EXPECT_EQ(lines[2],
            "2  B      2026-07-16 10:01:00  2026-07-16 10:04:00   0:03:00     91        490  "
            "       55          1.0");
  // rfind with position 0 can only match at the start of the string, so a result of 0 means the
  // line has this prefix; the columns after it are not compared.
  EXPECT_EQ(lines[3].rfind("1  A      2026-07-16 10:00:00  2026-07-16 10:05:00   0:05:00    151", 0),
            0u)
      << lines[3];

  // The gap limit decides; the numbers stay ordered by start.
  const auto joined = lines_of(fixture_.run({"flights", "--gap", "601"}).out);
  // A pauses from 10:05:00 to 10:15:00, exactly 600 s, so a limit of 601 joins its two runs into
  // one flight of 302 fixes. It starts before B and is therefore number 1, on the last line.
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[2].rfind("1  A      2026-07-16 10:00:00  2026-07-16 10:20:00   0:20:00    302", 0),
            0u)
      << joined[2];
}

// Filtering leaves the numbers alone: B is still 2 and A's later flight still 3, so a number read
// from a filtered list fits the full list too.
TEST_F(FlightTable, FiltersByPlaneAndDate) {
  auto lines = lines_of(fixture_.run({"flights", "--plane", "B"}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 5), "2  B ");
  lines = lines_of(fixture_.run({"flights", "--since", "2026-07-16T10:10"}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 5), "3  A ");

  const ProcessResult none = fixture_.run({"flights", "--since", "2026-07-17"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no flights since 2026-07-17 00:00:00\n");
}

TEST_F(FlightTable, PlaneWithoutRowsIsAClearError) {
  ProcessResult r = fixture_.run({"flights", "--plane", "D-NONE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no fixes of plane D-NONE in TrackHistory\n");
  r = fixture_.run({"plot", "--plane", "D-NONE", "--from", "2026-07-16", "--to", "2026-07-17",
                    "-o", fixture_.file("none.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no fixes of plane D-NONE between 2026-07-16 00:00:00 and "
                   "2026-07-17 00:00:00 UTC\n");
}

// Flight 2 is the hard case, because A has rows at the same seconds; a selection by time range
// without the plane would bring them in.
TEST_F(FlightTable, ExportByNumberTakesThatFlightOnly) {
  const ProcessResult r = fixture_.run({"export", "--flight", "2", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 92u);  // header and B's 91 rows
  EXPECT_EQ(lines[0].find("fix_time"), std::string::npos) << "no fix_time column in this table";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(",B,"), std::string::npos) << lines[i];
  }
}

// Rows a backlog wrote late and in reverse order still make one flight in
// the receiver's order; rows without fix_time fall back to their write time.
TEST(FlightOrder, ReceiverTimeWinsOverWriteTime) {
  // The column must exist here, as the first 100 rows get a fix_time while the ten late ones go
  // without.
  TrackDbFixture fixture(FixTimeColumn::Present);
  std::vector<FixRow> rows = run_of("C", "2026-07-16T12:00:00", 100, 1, 45.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The receiver time has to be saved before the next line overwrites utctime. The new write
    // times run backwards, from 13:00:00 for fix 0 to 12:58:21 for fix 99.
    rows[i].fix_time = rows[i].utctime;
    rows[i].utctime = *parse_utc("2026-07-16T13:00:00") - static_cast<MicrosUtc>(i) * 1'000'000;
  }
  // Continues the first run seamlessly: its last fix is at 12:01:39 and latitude 45.0099, and this
  // one begins at 12:01:40 and 45.01.
  std::vector<FixRow> late_rows = run_of("C", "2026-07-16T12:01:40", 10, 1, 45.01);
  std::reverse(rows.begin(), rows.end());
  rows.insert(rows.end(), late_rows.begin(), late_rows.end());
  fixture.insert(rows);

  const auto table = lines_of(fixture.run({"flights"}).out);
  // Header and one flight of 110 fixes over 109 s. Ordered by write time, the rows would have a
  // hole from 12:01:49 to 12:58:21 and fall into two flights.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].rfind("1  C      2026-07-16 12:00:00  2026-07-16 12:01:49   0:01:49    110", 0),
            0u)
      << table[1];

  const ProcessResult csv = fixture.run({"export", "--flight", "1", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto lines = lines_of(csv.out);
  ASSERT_EQ(lines.size(), 111u);
  EXPECT_NE(lines[0].find(",pdop,fix_time"), std::string::npos) << lines[0];
  // lat grows with the receiver's time in both runs.
  double last_lat = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream in(lines[i]);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    // Field 3 is lat, after id, dtime and utctime. Splitting at bare commas is enough, as no
    // quoted text comes before it.
    const double lat = std::stod(f[3]);
    EXPECT_GT(lat, last_lat) << lines[i];
    last_lat = lat;
  }
}

// Three receivers whose names differ only in case and a trailing space fly
// at once. The column's collation (utf8mb4_general_ci) holds the names
// equal; a plane is still one exact name, in the table, in every query and
// on the command line, and a near miss gets a hint.
TEST(PlaneIdentity, NamesThatDifferInCaseOrTrailingSpaceAreThreePlanes) {
  // The three runs share their times and differ in latitude by whole degrees, so a row that strays
  // into another plane's result shows up by its latitude.
  TrackDbFixture fixture(FixTimeColumn::Absent);
  const auto upper = run_of("D-MIX", "2026-07-16T10:00:00", 30, 1, 47.0);
  const auto lower = run_of("d-mix", "2026-07-16T10:00:00", 30, 1, 46.0);
  const auto spaced = run_of("D-MIX ", "2026-07-16T10:00:00", 30, 1, 45.0);
  std::vector<FixRow> rows;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    rows.insert(rows.end(), {upper[i], lower[i], spaced[i]});
  }
  fixture.insert(rows);

  const ProcessResult table = fixture.run({"flights"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 4u) << table.out;
  const std::string times = "  2026-07-16 10:00:00  2026-07-16 10:00:29   0:00:29     30";
  // All three flights start at the same second, and the numbers then follow the names in byte
  // order: D-MIX, the one with the space, d-mix. That is not the order of insertion. The name with
  // a trailing space is printed in quotes to make it visible.
  EXPECT_EQ(lines[1].rfind("3  d-mix   " + times, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("2  \"D-MIX \"" + times, 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("1  D-MIX   " + times, 0), 0u) << lines[3];

  struct Case {
    std::string plane;
    // The commas on both sides make the match exact: ",D-MIX," is not found in a row of the name
    // with the space.
    std::string cell;  // the rxname cell of the CSV
    std::string lat;   // every latitude starts so
  };
  const Case cases[] = {
      {"D-MIX", ",D-MIX,", ",47"}, {"D-MIX ", ",D-MIX ,", ",45"}, {"d-mix", ",d-mix,", ",46"}};
  Result<track::TrackSource> source = track::TrackSource::open(fixture.db().config());
  ASSERT_TRUE(source) << source.error().report();
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.plane + "'");
    const ProcessResult csv = fixture.run({"export", "--plane", c.plane, "--from", "2026-07-16",
                                           "--to", "2026-07-17", "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto csv_lines = lines_of(csv.out);
    ASSERT_EQ(csv_lines.size(), 31u);
    for (std::size_t i = 1; i < csv_lines.size(); ++i) {
      EXPECT_NE(csv_lines[i].find(c.cell), std::string::npos) << csv_lines[i];
      EXPECT_NE(csv_lines[i].find(c.lat), std::string::npos) << csv_lines[i];
    }
    // The summary a plot draws from counts the same rows.
    const Result<RangeSummary> summary =
        source->summarize({c.plane, *parse_utc("2026-07-16"), *parse_utc("2026-07-17")});
    ASSERT_TRUE(summary) << summary.error().report();
    // A comparison under the column's collation would count 90 rows, those of all three names.
    EXPECT_EQ(summary->rows, 30u);
    EXPECT_EQ(lines_of(fixture.run({"flights", "--plane", c.plane}).out).size(), 2u);
  }

  // d-MIX equals all three names under the collation but is none of them exactly, so it finds no
  // rows and the hint offers all three. Both the flight list and the export by range end their
  // error with it.
  const std::string hint = "; did you mean D-MIX, \"D-MIX \", d-mix?\n";
  ProcessResult miss = fixture.run({"flights", "--plane", "d-MIX"});
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(miss.err, "Error: no fixes of plane d-MIX in TrackHistory" + hint);
  miss = fixture.run({"export", "--plane", "d-MIX", "--from", "2026-07-16", "--to", "2026-07-17",
                      "--format", "gpx"});
  EXPECT_EQ(miss.status, 1);
  const std::string range = "between 2026-07-16 00:00:00 and 2026-07-17 00:00:00 UTC";
  EXPECT_EQ(miss.err, "Error: no fixes of plane d-MIX " + range + hint);
}

// Runs the same command in two states of one database: first with no table at all, then with
// tables but no rows. Each has its own message, and the first names the database.
TEST(FlightOrder, MissingOrEmptyTableIsAClearError) {
  ScratchDatabase db;
  TempDir dir;
  const std::string config = write_config(dir.file("t.conf"), db.config(), ConfigOptions{});
  ProcessResult r = run_process({TERVALD_TRACK_BINARY, "-c", config, "flights"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no TrackHistory table in database " + db.name() + "\n");

  Result<db::TrackDb> handle = db::TrackDb::connect(db.config());
  ASSERT_TRUE(handle) << handle.error().report();
  ASSERT_TRUE(handle->create_tables());
  r = run_process({TERVALD_TRACK_BINARY, "-c", config, "flights"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: TrackHistory holds no fixes\n");
}

}  // namespace
}  // namespace tervald::test
