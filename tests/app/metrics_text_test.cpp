// The metrics file's text: the families by label and the backlog's
// oldest time, which has no sample while there is nothing to date.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "app/metrics_file.h"

namespace tervald {
namespace {

// Order and repeats are lost in the set, so the tests ask only whether a line is there; a sample
// line written twice would count once. getline drops the newline, which lets the expected texts
// stand without one.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// A sample counts only when the name starts the line and a space or an opening brace follows it.
// That leaves out the "# TYPE" lines and any longer name that merely begins the same way.
std::size_t samples_of(const std::set<std::string>& lines, const std::string& name) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    if (line.rfind(name + " ", 0) == 0 || line.rfind(name + "{", 0) == 0) ++n;
  }
  return n;
}

TEST(MetricsText, StoredByKindRejectedByReasonAndTheBacklogsSize) {
  MetricsSnapshot m;
  m.version = "1.0";
  m.stored_ubx = 7;
  m.stored_nmea = 5;
  // The array is indexed by the fault's numeric value. Reasons not set here stay at zero and must
  // still be printed, as the altitude line below expects.
  m.rejected[static_cast<std::size_t>(gps::FixFault::Latitude)] = 3;
  m.rejected[static_cast<std::size_t>(gps::FixFault::LongSentence)] = 1;
  m.failovers = 2;
  m.backlog_fixes = 40;
  m.backlog_bytes = 4096;
  // A quarter is exact in binary, so the text must show precisely .25; a stream's default six
  // digits would print 1.7659e+09 and lose the time.
  m.backlog_oldest_unix_s = 1765900000.25;
  m.terrain_tiles_missing = 4;
  const std::set<std::string> lines = lines_of(metrics_text(m));
  for (const char* line : {
           "# TYPE tervald_fixes_stored_total counter",
           "tervald_fixes_stored_total{kind=\"ubx\"} 7",
           "tervald_fixes_stored_total{kind=\"nmea\"} 5",
           "# TYPE tervald_fixes_rejected_total counter",
           "tervald_fixes_rejected_total{reason=\"latitude\"} 3",
           "tervald_fixes_rejected_total{reason=\"long_sentence\"} 1",
           "tervald_fixes_rejected_total{reason=\"altitude\"} 0",
           "# TYPE tervald_database_failovers_total counter",
           "tervald_database_failovers_total 2",
           "# TYPE tervald_backlog_bytes gauge",
           "tervald_backlog_bytes 4096",
           "# TYPE tervald_backlog_oldest_fix_timestamp_seconds gauge",
           "tervald_backlog_oldest_fix_timestamp_seconds 1765900000.25",
           "# TYPE tervald_terrain_tiles_missing gauge",
           "tervald_terrain_tiles_missing 4",
       }) {
    EXPECT_TRUE(lines.contains(line)) << line;
  }
  // Every reason always, so that a rate over each is defined from the start.
  EXPECT_EQ(samples_of(lines, "tervald_fixes_rejected_total"), gps::kFixFaults);
  EXPECT_EQ(samples_of(lines, "tervald_fixes_stored_total"), 2u);
}

// The backlog fields keep their defaults here. The family's TYPE line must stay while its sample
// goes, since a printed 0 would read as a fix from 1970.
TEST(MetricsText, AnEmptyBacklogHasNoOldestTime) {
  MetricsSnapshot m;
  m.version = "1.0";
  const std::set<std::string> lines = lines_of(metrics_text(m));
  EXPECT_TRUE(lines.contains("# TYPE tervald_backlog_oldest_fix_timestamp_seconds gauge"));
  EXPECT_EQ(samples_of(lines, "tervald_backlog_oldest_fix_timestamp_seconds"), 0u);
  EXPECT_TRUE(lines.contains("tervald_backlog_bytes 0"));
}

}  // namespace
}  // namespace tervald
