// Helpers for the tervald-track tests: a scratch database with the daemon's
// own tables and rows inserted directly, runs of the built program, and the
// points that gpsbabel and ogrinfo read back from an export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "track/utc_time.h"

namespace tervald::test {

using track::MicrosUtc;

// One TrackHistory row to insert. `utctime` is when the daemon wrote it;
// `fix_time` the receiver's time, stored only when the table has the column.
struct FixRow {
  std::string plane;
  MicrosUtc utctime = 0;
  std::optional<MicrosUtc> fix_time;
  double lat = 0.0;
  double lon = 0.0;
  double alt = 0.0;
  double agl = 0.0;
  int sats = 12;
  int fixqual = 3;
  std::string protocol = "ubx";
  std::optional<std::string> raw_nmea;
  std::optional<std::string> filename;
  std::optional<double> pdop = 1.25;
};

enum class FixTimeColumn : std::uint8_t { Absent, Present };

class TrackDbFixture {
 public:
  // Creates the tables with the daemon's TrackDb::create_tables, then adds
  // the column fix_time, or drops it and fix_key for the older layout.
  explicit TrackDbFixture(FixTimeColumn column);

  void insert(const std::vector<FixRow>& rows);
  // Runs tervald-track with the fixture's configuration and `args`.
  ProcessResult run(const std::vector<std::string>& args);
  std::string file(const std::string& name) const { return dir_.file(name); }
  ScratchDatabase& db() { return db_; }

 private:
  ScratchDatabase db_;
  TempDir dir_;
  std::string config_;
  bool fix_time_ = false;
};

// A point as a reader saw it.
struct ReadPoint {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> alt;
  std::optional<MicrosUtc> time;
};

// gpsbabel -t -i FORMAT -f PATH -o unicsv: the track points. A reader error
// is a test failure.
std::vector<ReadPoint> read_with_gpsbabel(const std::string& format, const std::string& path);

// ogrinfo -ro -q PATH [LAYER]: every POINT and every vertex of each
// LINESTRING, with times from the field `time_field` of a point, or the list
// coordTimes of a line.
std::vector<ReadPoint> read_with_ogrinfo(const std::string& path, const std::string& layer,
                                         const std::string& time_field);

// The full path of a program on PATH; a test failure when there is none.
std::string tool_path(const std::string& name);

// Reads "2026/07/16 23:59:50.1+00", "2026-07-16T23:59:50.100Z" and the like.
std::optional<MicrosUtc> parse_reader_time(std::string text);

}  // namespace tervald::test
