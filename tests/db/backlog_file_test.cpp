// The backlog file on its own: order, persistence across a reopen, owners
// kept apart, the size cap, and the default file name.
#include "db/backlog_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/memory_backlog.h"
#include "db_test_helpers.h"
#include "support/temp_dir.h"

namespace tervald::db {
namespace {

// Even numbers start from the UBX sample and odd ones from the NMEA sample with its sentence,
// while multiples of 3 keep the default fix_time_us. Numbers 0 to 3 therefore already cover both
// samples with and without a fix time. The altitude repeats the number, which lets the cap test
// tell which row it read back.
gps::GpsFix numbered(int i) {
  gps::GpsFix fix = i % 2 == 0 ? test::ubx_fix() : test::nmea_fix();
  // SQLite integers are signed 64-bit, so keys this large show whether the unsigned value survives
  // being stored and read.
  fix.fix_key = 0xF000'0000'0000'0000ull + static_cast<std::uint64_t>(i);  // above INT64_MAX
  fix.captured_us = 1'700'000'000'000'000 + i;
  if (i % 3 != 0) fix.fix_time_us = 1'700'000'000'000'000 - i;
  fix.alt = i;
  return fix;
}

// The range is half-open: numbered_range(100, 103) gives the three fixes 100, 101 and 102.
std::vector<gps::GpsFix> numbered_range(int from, int to) {
  std::vector<gps::GpsFix> fixes;
  for (int i = from; i < to; ++i) fixes.push_back(numbered(i));
  return fixes;
}

// Uses EXPECT throughout, so one differing field does not hide the others. A field added to GpsFix
// is covered only once it has a line here.
void expect_same(const gps::GpsFix& a, const gps::GpsFix& b) {
  EXPECT_EQ(a.fix_key, b.fix_key);
  EXPECT_EQ(a.captured_us, b.captured_us);
  EXPECT_EQ(a.fix_time_us, b.fix_time_us);
  EXPECT_EQ(a.lat, b.lat);
  EXPECT_EQ(a.lon, b.lon);
  EXPECT_EQ(a.alt, b.alt);
  EXPECT_EQ(a.sats, b.sats);
  EXPECT_EQ(a.fixqual, b.fixqual);
  EXPECT_EQ(a.rxname, b.rxname);
  EXPECT_EQ(a.crc, b.crc);
  EXPECT_EQ(a.agl, b.agl);
  EXPECT_EQ(a.protocol, b.protocol);
  EXPECT_EQ(a.raw_nmea, b.raw_nmea);
  EXPECT_EQ(a.hacc, b.hacc);
  EXPECT_EQ(a.vacc, b.vacc);
  EXPECT_EQ(a.speed, b.speed);
  EXPECT_EQ(a.heading, b.heading);
  EXPECT_EQ(a.pdop, b.pdop);
}

// ASSERT macros need a void function, so a failed open is recorded with ADD_FAILURE and returned
// as null; callers must assert the pointer before using it.
std::unique_ptr<BacklogFile> open_file(const std::string& path, const std::string& owner,
                                       std::uint64_t max_bytes = 1 << 30) {
  auto file = BacklogFile::open(path, owner, max_bytes);
  if (!file) {
    ADD_FAILURE() << file.error().report();
    return nullptr;
  }
  return std::move(*file);
}

// Both kinds keep the order and every field, and remove what was delivered.
TEST(Backlog, KeepsOrderAndFieldsAndRemovesDelivered) {
  test::TempDir dir;
  std::vector<std::unique_ptr<Backlog>> kinds;
  kinds.push_back(open_file(dir.file("b.sqlite3"), "h:1/d P"));
  kinds.push_back(std::make_unique<MemoryBacklog>(1 << 30));
  for (auto& backlog : kinds) {
    ASSERT_TRUE(backlog);
    SCOPED_TRACE(backlog->where());
    const auto fixes = numbered_range(0, 10);
    // Append returns the sequence number of the last row it stored, which is compared below with
    // the fourth row read back.
    Result<std::uint64_t> last = backlog->append(std::span(fixes).first(4));
    ASSERT_TRUE(last);
    ASSERT_TRUE(backlog->append(std::span(fixes).subspan(4)));
    EXPECT_EQ(backlog->size(), 10u);
    std::vector<BackloggedFix> out;
    ASSERT_TRUE(backlog->read_oldest(6, out));
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same(out[i].fix, fixes[i]);
      if (i > 0) {
        EXPECT_EQ(out[i].seq, out[i - 1].seq + 1);
      }
    }
    EXPECT_EQ(out[3].seq, *last);
    // Removal includes the given row: sequence numbers up to that of fixes[5] go, and four of the
    // ten remain.
    ASSERT_TRUE(backlog->remove_through(out[5].seq));
    EXPECT_EQ(backlog->size(), 4u);
    // The vector still holds six entries here, so a size of 4 afterwards shows that a read
    // replaces its contents, and that asking for more rows than exist is no error.
    ASSERT_TRUE(backlog->read_oldest(100, out));
    ASSERT_EQ(out.size(), 4u);
    expect_same(out[0].fix, fixes[6]);
    // The batch after one still being sent.
    ASSERT_TRUE(backlog->read_after(out[1].seq, 1, out));
    ASSERT_EQ(out.size(), 1u);
    expect_same(out[0].fix, fixes[8]);
    // out[0] is now fixes[8], so the number after it belongs to fixes[9], the last row. Nothing
    // follows, which must give success with an empty vector.
    ASSERT_TRUE(backlog->read_after(out[0].seq + 1, 100, out));
    EXPECT_TRUE(out.empty());
    // Rows removed as delivered do not count as dropped; that count is for rows lost to the cap.
    EXPECT_EQ(backlog->take_dropped(), 0u);
  }
}

// What one run left is there for the next; another owner's rows are counted
// and never read, delivered or dropped.
TEST(Backlog, FileOutlivesTheProcessAndKeepsOwnersApart) {
  test::TempDir dir;
  const std::string path = dir.file("state/backlog.sqlite3");  // directory made on open
  {
    // Both owners have the same file open at once, and the end of the block closes both before the
    // reopen.
    auto mine = open_file(path, "db1:3306/Track HB-A");
    auto theirs = open_file(path, "db2:3306/Track HB-A");
    ASSERT_TRUE(mine && theirs);
    ASSERT_TRUE(mine->append(numbered_range(0, 5)));
    ASSERT_TRUE(theirs->append(numbered_range(100, 103)));
  }
  auto mine = open_file(path, "db1:3306/Track HB-A");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 5u);
  EXPECT_EQ(mine->foreign(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"db2:3306/Track HB-A", 3}}));
  std::vector<BackloggedFix> out;
  ASSERT_TRUE(mine->read_oldest(100, out));
  ASSERT_EQ(out.size(), 5u);
  expect_same(out[4].fix, numbered(4));
  ASSERT_TRUE(mine->remove_through(out.back().seq));
  EXPECT_EQ(mine->size(), 0u);
  auto theirs = open_file(path, "db2:3306/Track HB-A");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 3u);
}

// At the cap the oldest go, counted; a reopened file knows its size.
TEST(Backlog, CapDropsTheOldestAndCountsThem) {
  test::TempDir dir;
  const std::string path = dir.file("b.sqlite3");
  std::vector<std::unique_ptr<Backlog>> kinds;
  kinds.push_back(open_file(path, "o", 100'000));
  kinds.push_back(std::make_unique<MemoryBacklog>(100'000));
  for (auto& backlog : kinds) {
    ASSERT_TRUE(backlog);
    SCOPED_TRACE(backlog->where());
    std::uint64_t dropped = 0;
    // Each of the 40 batches may push out older rows. Adding up take_dropped() works only if each
    // call returns the drops since the previous one; a running total would be counted repeatedly
    // and break the sum of 2000 below.
    for (int i = 0; i < 2000; i += 50) {
      ASSERT_TRUE(backlog->append(numbered_range(i, i + 50)));
      dropped += backlog->take_dropped();
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(backlog->size(), 2000u);
    EXPECT_EQ(backlog->size() + dropped, 2000u);
    std::vector<BackloggedFix> out;
    ASSERT_TRUE(backlog->read_oldest(1, out));
    ASSERT_EQ(out.size(), 1u);
    // Altitudes run from 0 in append order, so if exactly the oldest rows went, the first
    // survivor's altitude equals the number dropped: with 1500 gone, rows 0 to 1499 are missing
    // and row 1500 comes first.
    EXPECT_EQ(out[0].fix.alt, static_cast<double>(dropped)) << "the oldest went first";
  }
  auto again = open_file(path, "o", 100'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), kinds[0]->size());
}

TEST(Backlog, UnusablePathIsAnErrorNamingIt) {
  test::TempDir dir;
  // Two directory levels are missing here, whereas the single missing level in the reopen test is
  // created on open.
  const std::string path = dir.file("missing/deeper/b.sqlite3");
  auto file = BacklogFile::open(path, "o", 1 << 20);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "could not open backlog file " + path);
}

TEST(Backlog, DefaultPathIsDerivedFromThePlaneId) {
  const char* old = std::getenv("STATE_DIRECTORY");
  // Copied before the variable is changed, since the pointer from getenv may not stay valid after
  // unsetenv or setenv. Later, `old` is only compared with null, to tell an unset variable from an
  // empty one.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("STATE_DIRECTORY");
  EXPECT_EQ(default_backlog_path("HB-ZKA"), "/var/lib/tervald-ng/backlog-HB-ZKA.sqlite3");
  const std::string a = default_backlog_path("D/EA BC");
  const std::string b = default_backlog_path("D_EA_BC");
  // Slash and space both become underscores, so a suffix is added to a changed name; without it
  // "D/EA BC" and "D_EA_BC" would share one file. An id that needs no change, like HB-ZKA, gets no
  // suffix.
  EXPECT_EQ(a.rfind("/var/lib/tervald-ng/backlog-D_EA_BC-", 0), 0u) << a;
  EXPECT_NE(a, b);
  // The variable may hold several directories separated by colons; the first is used.
  setenv("STATE_DIRECTORY", "/run/state/one:/run/state/two", 1);
  EXPECT_EQ(default_backlog_path("HB-ZKA"), "/run/state/one/backlog-HB-ZKA.sqlite3");
  if (old != nullptr) {
    setenv("STATE_DIRECTORY", saved.c_str(), 1);
  } else {
    unsetenv("STATE_DIRECTORY");
  }
  DatabaseConfig single;
  single.host = "db";
  single.port = 3307;
  single.user = "u";
  single.password = "secret";
  single.database = "Track";
  // The owner is made of server, database and plane id; user and password stay out of it, so
  // changing them does not orphan the stored rows.
  EXPECT_EQ(backlog_owner(single, "HB-ZKA"), "db:3307/Track HB-ZKA");
  // A cluster's nodes in any order are one database.
  DatabaseConfig cluster;
  cluster.database = "Track";
  cluster.hosts = {"db2:3307", "db1"};
  EXPECT_EQ(backlog_owner(cluster, "HB-ZKA"), "db1,db2:3307/Track HB-ZKA");
  cluster.hosts = {"db1", "db2:3307"};
  EXPECT_EQ(backlog_owner(cluster, "HB-ZKA"), "db1,db2:3307/Track HB-ZKA");
}

}  // namespace
}  // namespace tervald::db
