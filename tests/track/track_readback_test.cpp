// Every export read back by readers no one here wrote: gpsbabel for GPX,
// KML and IGC, GDAL's ogrinfo for GPX, KML, GeoJSON and CSV. The points,
// times and altitudes must equal the rows within each format's precision.
#include <cairo.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "track/track_source.h"
#include "track_support.h"

namespace tervald::test {
namespace {

using track::parse_utc;

// XML and CSV specials in the plane's name, so escaping is exercised.
const std::string kPlane = "D-T&<\"'>,";

// A flight over midnight at 10 Hz, 23:59:50 to 00:00:10 UTC. The daemon
// wrote each row 0.3 s after the fix; every 25th row has no receiver time,
// as rows from before the column existed, and then its write time counts.
// Every 10th row came from a GGA sentence (commas, an HDOP); altitudes go
// below sea level; one filename has a comma and quotes.
std::vector<FixRow> midnight_flight() {
  std::vector<FixRow> rows;
  const MicrosUtc start = *parse_utc("2026-07-16T23:59:50");
  for (int i = 0; i <= 200; ++i) {
    FixRow r;
    r.plane = kPlane;
    const MicrosUtc fix = start + i * 100'000;
    if (i % 25 == 7) {
      r.utctime = fix;
    } else {
      r.fix_time = fix;
      r.utctime = fix + 300'000;
    }
    r.lat = 46.123456789 + i * 0.000137;
    r.lon = -7.987654321 + i * 0.000211;
    r.alt = -12.345 + i * 1.2345;
    r.agl = 30.5 + i * 0.75;
    if (i % 10 == 3) {
      r.protocol = "nmea";
      r.fixqual = 1;
      r.pdop.reset();
      r.raw_nmea = "$GPGGA,235950.30,4607.407,N,00759.259,W,1,08,0.9,-12.3,M,48.0,M,,*5C";
    }
    if (i == 5) r.filename = "a,\"b\"";
    rows.push_back(r);
  }
  return rows;
}

MicrosUtc row_time(const FixRow& r) { return r.fix_time.value_or(r.utctime); }

struct Precision {
  double degrees;
  double metres;
  MicrosUtc time_unit;  // times are compared after truncation to this unit
};

void expect_points(const std::vector<ReadPoint>& got, const std::vector<FixRow>& rows,
                   const Precision& p, bool with_times) {
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "point " << i);
    EXPECT_NEAR(got[i].lat, rows[i].lat, p.degrees);
    EXPECT_NEAR(got[i].lon, rows[i].lon, p.degrees);
    ASSERT_TRUE(got[i].alt.has_value());
    EXPECT_NEAR(*got[i].alt, rows[i].alt, p.metres);
    if (with_times) {
      ASSERT_TRUE(got[i].time.has_value());
      const MicrosUtc want = row_time(rows[i]);
      EXPECT_EQ(*got[i].time, want - want % p.time_unit)
          << track::iso_millis(*got[i].time) << " vs " << track::iso_millis(want);
    }
  }
}

class TrackExport : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new TrackDbFixture(FixTimeColumn::Present);
    rows_ = midnight_flight();
    fixture_->insert(rows_);
    // Another plane in the same minutes must not leak into the export.
    std::vector<FixRow> other = midnight_flight();
    for (FixRow& r : other) r.plane = "D-OTHER";
    fixture_->insert(other);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  // Exports the flight by plane and range to a file; returns its path.
  std::string export_as(const std::string& format, const std::vector<std::string>& extra = {}) {
    const std::string path = fixture_->file("flight." + format);
    std::vector<std::string> args = {"export", "--plane", kPlane, "--from", "2026-07-16T23:59",
                                     "--to", "2026-07-17T00:01", "--format", format, "-o", path};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = fixture_->run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "no progress bar without a terminal";
    return path;
  }

  static TrackDbFixture* fixture_;
  static std::vector<FixRow> rows_;
};

TrackDbFixture* TrackExport::fixture_ = nullptr;
std::vector<FixRow> TrackExport::rows_;

// gpsbabel's unicsv prints six decimals of a degree and one of a metre.
constexpr double kBabelDegrees = 0.5e-6 + 1e-9;
constexpr double kBabelMetres = 0.05 + 1e-6;
constexpr MicrosUtc kMillis = 1'000;

TEST_F(TrackExport, GpxReadBackByGpsbabelAndOgrinfo) {
  const std::string path = export_as("gpx");
  expect_points(read_with_gpsbabel("gpx", path), rows_, {kBabelDegrees, kBabelMetres, kMillis}, true);
  // Written with 8 decimals of a degree and 3 of a metre.
  expect_points(read_with_ogrinfo(path, "track_points", "time"), rows_, {5e-9 + 1e-12, 5e-4 + 1e-9, kMillis},
                false);
  // ogrinfo keeps the GPX altitude in the field ele, not in the point.
  const ProcessResult info = run_process({tool_path("ogrinfo"), "-ro", "-q", path, "track_points"});
  EXPECT_NE(info.out.find("  hdop (Real) = 0.9"), std::string::npos);
  EXPECT_NE(info.out.find("  fix (String) = 3d"), std::string::npos);
}

TEST_F(TrackExport, KmlReadBackByGpsbabelAndOgrinfo) {
  const std::string path = export_as("kml");
  expect_points(read_with_gpsbabel("kml", path), rows_, {kBabelDegrees, kBabelMetres, kMillis}, true);
  expect_points(read_with_ogrinfo(path, "", ""), rows_, {5e-9 + 1e-12, 5e-4 + 1e-9, kMillis}, false);
}

TEST_F(TrackExport, IgcReadBackByGpsbabelCountsTheDayAcrossMidnight) {
  const std::string path = export_as("igc");
  // Thousandths of a minute, whole metres, whole seconds.
  expect_points(read_with_gpsbabel("igc", path), rows_,
                {1.0 / 60'000 / 2 + kBabelDegrees, 0.5 + kBabelMetres, 1'000'000}, true);
}

TEST_F(TrackExport, GeoJsonLineAndPointsReadBackByOgrinfo) {
  const std::string line = export_as("geojson");
  expect_points(read_with_ogrinfo(line, "", "coordTimes"), rows_, {1e-9, 1e-6, kMillis}, true);
  const std::string points = fixture_->file("points.geojson");
  std::rename(export_as("geojson", {"--points"}).c_str(), points.c_str());
  expect_points(read_with_ogrinfo(points, "", "time"), rows_, {1e-9, 1e-6, kMillis}, true);
}

TEST_F(TrackExport, GeoJsonOfASingleFixIsAPoint) {
  const std::string path = fixture_->file("one.geojson");
  const ProcessResult r =
      fixture_->run({"export", "--plane", kPlane, "--from", "2026-07-16T23:59:50", "--to",
                     "2026-07-16T23:59:50.05", "--format", "geojson", "-o", path});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<ReadPoint> got = read_with_ogrinfo(path, "", "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lat, rows_[0].lat);
  EXPECT_NE(test::read_file(path).find("\"type\":\"Point\""), std::string::npos);
}

TEST_F(TrackExport, CsvReadBackByOgrinfoHoldsEveryColumn) {
  const std::string path = export_as("csv");
  const ProcessResult r = run_process({tool_path("ogrinfo"), "-ro", "-q", "-al", path});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exact values: the CSV carries the stored doubles and microseconds.
  std::vector<ReadPoint> got;
  std::istringstream in(r.out);
  std::string line;
  std::map<std::string, std::string> fields;
  auto flush = [&] {
    if (fields.empty()) return;
    ReadPoint p;
    p.lat = std::stod(fields["lat"]);
    p.lon = std::stod(fields["lon"]);
    p.alt = std::stod(fields["alt"]);
    p.time = parse_reader_time(fields["fix_time"].empty() ? fields["utctime"] : fields["fix_time"]);
    got.push_back(p);
    fields.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) flush();
    const auto eq = line.find(" (String) = ");
    if (eq != std::string::npos) fields[line.substr(2, eq - 2)] = line.substr(eq + 12);
  }
  flush();
  expect_points(got, rows_, {0.0, 0.0, 1}, true);
  EXPECT_NE(r.out.find("  filename (String) = a,\"b\""), std::string::npos);
  EXPECT_NE(r.out.find("  latlon (String) = POINT(-7.987654321 46.123456789)"), std::string::npos);
  EXPECT_NE(r.out.find("  rxname (String) = " + kPlane), std::string::npos);
  EXPECT_NE(r.out.find("  raw_nmea (String) = $GPGGA,235950.30,"), std::string::npos);
  const std::string text = test::read_file(path);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "id,dtime,utctime,lat,lon,alt,sats,fixqual,filename,rxname,crc,latlon,agl,protocol,"
            "raw_nmea,hacc,vacc,speed,heading,pdop,fix_time,fix_key\r");
}

TEST_F(TrackExport, PlotDrawsPngOfTheRequestedSizeAndWellFormedSvg) {
  const std::string png = fixture_->file("flight.png");
  const std::string svg = fixture_->file("flight.svg");
  for (const std::string& path : {png, svg}) {
    const ProcessResult r = fixture_->run({"plot", "--plane", kPlane, "--from", "2026-07-16",
                                           "--to", "2026-07-18", "-o", path, "--width", "640",
                                           "--height", "480"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), 640);
  EXPECT_EQ(cairo_image_surface_get_height(image), 480);
  cairo_surface_destroy(image);

  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(svg.c_str());
  EXPECT_TRUE(parsed) << parsed.description();
  EXPECT_STREQ(doc.document_element().name(), "svg");
  EXPECT_STREQ(doc.document_element().attribute("width").value(), "640pt");
}

// The centre of the pixels of exactly `colour` (0xRRGGBB) with x0 <= x < x1
// and y0 <= y < y1.
std::optional<std::array<double, 2>> centre_of(cairo_surface_t* image, std::uint32_t colour, int x0,
                                               int y0, int x1, int y1) {
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  double sx = 0, sy = 0, n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::uint32_t px = 0;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      if ((px & 0xFFFFFF) != colour) continue;
      sx += x;
      sy += y;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return std::array<double, 2>{sx / n, sy / n};
}

// A flight north over 5.6 km that crosses the antimeridian 2 km eastwards:
// its picture is tall and narrow, the start below the end, and the summary
// a plot draws from spans 0.02 degrees of longitude, not 360.
TEST(AntimeridianFlight, PlotAndBoundsTakeTheShortWayRound) {
  TrackDbFixture fixture(FixTimeColumn::Absent);
  std::vector<FixRow> rows;
  const MicrosUtc start = *parse_utc("2026-07-16T10:00:00");
  for (int i = 0; i <= 10; ++i) {
    FixRow r;
    r.plane = "ZK-DAT";
    r.utctime = start + i * 10'000'000;
    r.lat = -17.0 + i * 0.005;
    const double lon = 179.99 + i * 0.002;
    r.lon = lon > 180.0 ? lon - 360.0 : lon;
    r.alt = 500.0;
    r.agl = 0.0;  // the track in the ramp's first colour, not a marker's
    rows.push_back(r);
  }
  fixture.insert(rows);

  Result<track::TrackSource> source = track::TrackSource::open(fixture.db().config());
  ASSERT_TRUE(source) << source.error().report();
  const Result<track::RangeSummary> summary =
      source->summarize({"ZK-DAT", start, start + 100'000'000});
  ASSERT_TRUE(summary) << summary.error().report();
  EXPECT_NEAR(summary->min_lon, 179.99, 1e-9);
  EXPECT_NEAR(summary->max_lon, 180.01, 1e-9);

  const std::string png = fixture.file("dateline.png");
  const ProcessResult r =
      fixture.run({"plot", "--flight", "1", "-o", png, "--width", "640", "--height", "480"});
  ASSERT_EQ(r.status, 0) << r.err;
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(image);
  // The map panel of a 640 x 480 picture, without the legend at its right.
  const auto start_marker = centre_of(image, 0x1A9850, 15, 48, 512, 307);
  const auto end_marker = centre_of(image, 0xC0392B, 15, 48, 512, 307);
  cairo_surface_destroy(image);
  ASSERT_TRUE(start_marker && end_marker);
  const double dx = (*end_marker)[0] - (*start_marker)[0];
  const double dy = (*start_marker)[1] - (*end_marker)[1];
  EXPECT_GT(dx, 0) << "eastwards";
  EXPECT_GT(dy, 2 * dx) << "northwards, 5.6 km against 2.1 km";
}

TEST_F(TrackExport, EmptyRangeAndUnwritableOutputFailWithoutAFile) {
  ProcessResult r = fixture_->run({"export", "--plane", kPlane, "--from", "2026-07-18", "--to",
                                   "2026-07-19", "--format", "gpx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no fixes of plane " + kPlane +
                       " between 2026-07-18 00:00:00 and 2026-07-19 00:00:00 UTC\n");

  r = fixture_->run({"export", "--flight", "99", "--format", "gpx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no flight 99: the flights are numbered 1 to 2\n");

  const std::string missing_dir = fixture_->file("no-such-dir/flight.gpx");
  r = fixture_->run({"export", "--flight", "1", "--format", "gpx", "-o", missing_dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: could not create " + missing_dir + "\n\nCaused by:\n    No such file", 0),
            0u)
      << r.err;
}

}  // namespace
}  // namespace tervald::test
