// Plane names no one would choose, from the database to files and the
// terminal: the XML exports stay well-formed for gpsbabel and GDAL, a CSV
// cell never starts a spreadsheet formula, and the flight table shows every
// control character as an escape.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "track_support.h"

namespace tervald::test {
namespace {

using track::parse_utc;

struct Hostile {
  const char* label;
  std::string plane;
  std::string visible;  // as the flight table shows it
  bool csv_guard;       // the CSV cell gets a leading apostrophe
};

const std::vector<Hostile>& hostile_names() {
  static const std::vector<Hostile> names = {
      {"U+FFFE", "D-\xEF\xBF\xBE", "D-\xEF\xBF\xBE", false},
      {"U+FFFF", "D-\xEF\xBF\xBF", "D-\xEF\xBF\xBF", false},
      {"escape sequence", "\x1B[31mD-RED\x1B[0m", "\\x1b[31mD-RED\\x1b[0m", false},
      {"CR LF", "D-A\r\nB", "D-A\\r\\nB", false},
      {"C0 control", "D-\x01", "D-\\x01", false},
      {"C1 CSI", "D-\xC2\x9B\x32J", "D-\\u009b2J", false},
      {"right-to-left override", "D-\xE2\x80\xAEXYZ", "D-\\u202eXYZ", false},
      {"formula =", "=HYPERLINK(\"http://x.example\")", "=HYPERLINK(\"http://x.example\")", true},
      {"formula +", "+1+1", "+1+1", true},
      {"formula -", "-2+3", "-2+3", true},
      {"formula @", "@SUM(A1)", "@SUM(A1)", true},
      {"leading TAB", "\tD-TAB", "\\tD-TAB", true},
      {"leading CR", "\rD-CR", "\\rD-CR", true},
  };
  return names;
}

// The name's visible form contains no byte a terminal acts on.
void expect_inert(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE((c >= 0x20 && c != 0x7F) || c == '\n') << "byte " << int(c) << " at " << i;
  }
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos);
}

class HostileNames : public testing::Test {
 protected:
  // One two-fix flight per name, an hour apart, so flight N is name N-1; in
  // the south-west below sea level, so every number is negative.
  static void SetUpTestSuite() {
    fixture_ = new TrackDbFixture(FixTimeColumn::Present);
    const MicrosUtc start = *parse_utc("2026-07-16T00:00:00");
    std::vector<FixRow> rows;
    for (std::size_t i = 0; i < hostile_names().size(); ++i) {
      for (int k = 0; k < 2; ++k) {
        FixRow r;
        r.plane = hostile_names()[i].plane;
        r.utctime = start + static_cast<MicrosUtc>(i) * 3'600'000'000 + k * 1'000'000;
        r.fix_time = r.utctime;
        r.lat = -33.5 - k * 0.001;
        r.lon = -70.25;
        r.alt = -12.5;
        rows.push_back(r);
      }
    }
    fixture_->insert(rows);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  std::string export_flight(std::size_t index, const std::string& format) {
    const std::string path = fixture_->file(fmt::format("flight{}.{}", index, format));
    const ProcessResult r = fixture_->run(
        {"export", "--flight", std::to_string(index + 1), "--format", format, "-o", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  static TrackDbFixture* fixture_;
};

TrackDbFixture* HostileNames::fixture_ = nullptr;

TEST_F(HostileNames, GpxAndKmlStayWellFormedForGpsbabelAndGdal) {
  for (std::size_t i = 0; i < hostile_names().size(); ++i) {
    SCOPED_TRACE(hostile_names()[i].label);
    const std::string gpx = export_flight(i, "gpx");
    EXPECT_EQ(read_with_gpsbabel("gpx", gpx).size(), 2u);
    EXPECT_EQ(read_with_ogrinfo(gpx, "track_points", "time").size(), 2u);
    const std::string kml = export_flight(i, "kml");
    EXPECT_EQ(read_with_gpsbabel("kml", kml).size(), 2u);
    EXPECT_EQ(read_with_ogrinfo(kml, "", "").size(), 2u);
  }
}

// GDAL's CSV driver reads the cells back; only the text cells are guarded.
TEST_F(HostileNames, CsvTextCellsNeverStartAFormulaAndNumbersStayNumbers) {
  for (std::size_t i = 0; i < hostile_names().size(); ++i) {
    const Hostile& h = hostile_names()[i];
    SCOPED_TRACE(h.label);
    const std::string csv = export_flight(i, "csv");
    const ProcessResult r =
        run_process({tool_path("ogr2ogr"), "-f", "GeoJSON", "/vsistdout/", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["features"].size(), 2u);
    const nlohmann::json& p = doc["features"][0]["properties"];
    // GDAL reads a CR inside a quoted cell as a line break.
    std::string cell = (h.csv_guard ? "'" : "") + h.plane;
    for (std::size_t at = 0; (at = cell.find('\r', at)) != std::string::npos;) {
      cell.erase(at, cell.compare(at, 2, "\r\n") == 0 ? 1 : 0);
      if (cell[at] == '\r') cell[at] = '\n';
    }
    EXPECT_EQ(p["rxname"], cell);
    EXPECT_EQ(p["lat"], "-33.5");
    EXPECT_EQ(p["lon"], "-70.25");
    EXPECT_EQ(p["alt"], "-12.5");
    EXPECT_EQ(p["protocol"], "ubx");
  }
}

TEST_F(HostileNames, FlightTableAndErrorsShowControlsAsEscapes) {
  const ProcessResult r = fixture_->run({"flights"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_inert(r.out);
  for (const Hostile& h : hostile_names()) {
    SCOPED_TRACE(h.label);
    EXPECT_NE(r.out.find("  " + h.visible + "  "), std::string::npos) << r.out;
  }
  const ProcessResult none = fixture_->run({"export", "--plane", hostile_names()[2].plane, "--from",
                                            "2020-01-01", "--to", "2020-01-02", "--format", "gpx"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: no fixes of plane \\x1b[31mD-RED\\x1b[0m between 2020-01-01 00:00:00 and "
            "2020-01-02 00:00:00 UTC\n");
}

}  // namespace
}  // namespace tervald::test
