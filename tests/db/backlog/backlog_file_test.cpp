// The backlog file on its own: order, persistence across a reopen, owners
// kept apart, the size cap, and the default file name.
#include "db/backlog/backlog_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "db/backlog/memory_backlog.h"
#include "db/db_test_helpers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tervald::db {
namespace {

// Makes a fix that tests can recognise by i. Even and odd numbers start from different protocols'
// sample fixes, so both kinds pass through a backlog. alt equals i, which lets a test name a fix
// in SQL as well.
gps::GpsFix numbered(int i) {
  gps::GpsFix fix = i % 2 == 0 ? test::ubx_fix() : test::nmea_fix();
  // SQLite integers are signed 64-bit values, so a key this large shows whether the conversion to
  // and from the column keeps all bits.
  fix.fix_key = 0xF000'0000'0000'0000ull + static_cast<std::uint64_t>(i);  // above INT64_MAX
  fix.captured_us = 1'700'000'000'000'000 + i;
  // The fix time falls while captured_us rises, so a backlog that sorted by fix time would return
  // the wrong order. Multiples of 3 keep the sample's own value.
  if (i % 3 != 0) fix.fix_time_us = 1'700'000'000'000'000 - i;
  fix.alt = i;
  return fix;
}

// The range is half open: 0 to 10 gives the numbers 0 to 9.
std::vector<gps::GpsFix> numbered_range(int from, int to) {
  std::vector<gps::GpsFix> fixes;
  for (int i = from; i < to; ++i) fixes.push_back(numbered(i));
  return fixes;
}

// EXPECT rather than ASSERT lets one run report all the fields that differ. A field added to
// GpsFix has to be added here too, or its loss in the backlog goes unnoticed.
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

// A failed open is recorded and gives a null pointer, because ASSERT works only in functions that
// return void. Callers therefore check the pointer before using it. The default cap of 1 GiB keeps
// drops out of the tests that are not about the cap.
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
    EXPECT_EQ(backlog->oldest_captured_us(), 0);
    EXPECT_EQ(backlog->bytes(), 0u);
    // Appending in two parts shows that the order holds across calls. The returned number belongs
    // to the last fix of this part and is compared with out[3].seq below.
    Result<std::uint64_t> last = backlog->append(std::span(fixes).first(4));
    ASSERT_TRUE(last);
    ASSERT_TRUE(backlog->append(std::span(fixes).subspan(4)));
    EXPECT_EQ(backlog->size(), 10u);
    EXPECT_EQ(backlog->oldest_captured_us(), fixes[0].captured_us);
    const std::uint64_t bytes_of_ten = backlog->bytes();
    // A loose lower bound, because the file and the memory backlog need not measure a fix in the
    // same way.
    EXPECT_GT(bytes_of_ten, 10 * sizeof(gps::GpsFix) / 2);
    std::vector<BackloggedFix> out;
    ASSERT_TRUE(backlog->read_oldest(6, out));
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same(out[i].fix, fixes[i]);
      if (i > 0) {
        // The sequence numbers run on without a gap, also from the first append to the second.
        // They are the positions that remove_through and read_after work with.
        EXPECT_EQ(out[i].seq, out[i - 1].seq + 1);
      }
    }
    EXPECT_EQ(out[3].seq, *last);
    // The given number is removed as well: 0 to 5 go and 6 to 9 stay.
    ASSERT_TRUE(backlog->remove_through(out[5].seq));
    EXPECT_EQ(backlog->size(), 4u);
    // Known without a read.
    EXPECT_EQ(backlog->oldest_captured_us(), fixes[6].captured_us);
    EXPECT_LT(backlog->bytes(), bytes_of_ten);
    EXPECT_GT(backlog->bytes(), 0u);
    // Asking for more than there is succeeds with what is left, and out is replaced rather than
    // added to.
    ASSERT_TRUE(backlog->read_oldest(100, out));
    ASSERT_EQ(out.size(), 4u);
    expect_same(out[0].fix, fixes[6]);
    // The batch after one still being sent.
    ASSERT_TRUE(backlog->read_after(out[1].seq, 1, out));
    ASSERT_EQ(out.size(), 1u);
    expect_same(out[0].fix, fixes[8]);
    // out[0] is number 8, so one more is the sequence number of 9, the last fix. Reading past the
    // end is a success with an empty result.
    ASSERT_TRUE(backlog->read_after(out[0].seq + 1, 100, out));
    EXPECT_TRUE(out.empty());
    // Fixes removed after delivery don't count as dropped.
    EXPECT_EQ(backlog->take_dropped(), 0u);
  }
}

// What one run left is there for the next; another owner's rows are counted
// and never read, delivered or dropped.
TEST(Backlog, FileOutlivesTheProcessAndKeepsOwnersApart) {
  test::TempDir dir;
  const std::string path = dir.file("state/backlog.sqlite3");  // directory made on open
  // One backlog at a time holds the file.
  for (const auto& [owner, from, to] :
       {std::tuple{"db1:3306/Track HB-A", 0, 5}, std::tuple{"db2:3306/Track HB-A", 100, 103}}) {
    auto file = open_file(path, owner);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(numbered_range(from, to)));
  }
  auto mine = open_file(path, "db1:3306/Track HB-A");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 5u);
  // foreign() pairs each other owner in the file with its number of rows; the backlog's own owner
  // is not in the list.
  EXPECT_EQ(mine->foreign(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"db2:3306/Track HB-A", 3}}));
  std::vector<BackloggedFix> out;
  ASSERT_TRUE(mine->read_oldest(100, out));
  ASSERT_EQ(out.size(), 5u);
  expect_same(out[4].fix, numbered(4));
  ASSERT_TRUE(mine->remove_through(out.back().seq));
  EXPECT_EQ(mine->size(), 0u);
  // The file has to be let go before the other owner can open it.
  mine.reset();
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
    for (int i = 0; i < 2000; i += 50) {
      ASSERT_TRUE(backlog->append(numbered_range(i, i + 50)));
      // take_dropped gives the drops since it was last called, so they are summed here. Were it a
      // running total, size() + dropped would come to more than 2000.
      dropped += backlog->take_dropped();
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(backlog->size(), 2000u);
    EXPECT_EQ(backlog->size() + dropped, 2000u);
    EXPECT_LE(backlog->bytes(), 100'000u);
    // Numbering starts at 0, so the count of drops is also the number of the oldest fix left:
    // after 1200 drops, 1200 to 1999 would remain.
    EXPECT_EQ(backlog->oldest_captured_us(), numbered(static_cast<int>(dropped)).captured_us);
    std::vector<BackloggedFix> out;
    ASSERT_TRUE(backlog->read_oldest(1, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fix.alt, static_cast<double>(dropped)) << "the oldest went first";
  }
  // Both values are taken before the file is closed, to be compared with what a new backlog finds
  // in it.
  const std::uint64_t held = kinds[0]->size();
  const std::int64_t oldest = kinds[0]->oldest_captured_us();
  kinds[0].reset();
  auto again = open_file(path, "o", 100'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), held);
  EXPECT_EQ(again->oldest_captured_us(), oldest);
}

TEST(Backlog, UnusablePathIsAnErrorNamingIt) {
  test::TempDir dir;
  // Two directory levels are missing here. A single missing one, like state/ in an earlier test,
  // is made on open.
  const std::string path = dir.file("missing/deeper/b.sqlite3");
  auto file = BacklogFile::open(path, "o", 1 << 20);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "could not open backlog file " + path);
}

// A second backlog on a file in use (a replay started beside the service)
// would count rows the first delivers: it is refused, naming the holder,
// and the daemon's second run keeps its backlog in memory.
TEST(Backlog, OneBacklogAtATimeHoldsTheFile) {
  test::TempDir dir;
  const std::string path = dir.file("b.sqlite3");
  auto first = open_file(path, "h:1/d P");
  ASSERT_TRUE(first);
  // The refusal applies within one process and for the same owner too, which is why the holder
  // named below is this test's own process.
  auto second = BacklogFile::open(path, "h:1/d P", 1 << 20);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "could not open backlog file " + path);
  EXPECT_EQ(second.error().chain().back(), fmt::format("it is in use by process {}", ::getpid()));

  test::LogCapture capture("info");
  // open_backlog doesn't pass the error on. It returns a backlog that is not durable and logs one
  // warning with the path and the holder.
  std::unique_ptr<Backlog> fallback = open_backlog(BacklogConfig{path, 1}, DatabaseConfig{}, "P");
  EXPECT_FALSE(fallback->durable());
  const std::vector<std::string> warnings = capture.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(path), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(fmt::format("process {}", ::getpid())), std::string::npos)
      << warnings[0];

  // Destroying the first backlog frees the file, so the next open succeeds.
  first.reset();
  EXPECT_TRUE(open_file(path, "h:1/d P"));
}

// A fixes table this class did not make is refused like a corrupt file;
// one that only differs in ways the statements do not feel is taken.
TEST(Backlog, FixesTableOfTheWrongShapeIsRefused) {
  // A table that is accepted as it stands. The cases change pieces of this text, so its spelling
  // and spacing have to match what they search for.
  const std::string good =
      "CREATE TABLE fixes ("
      " seq INTEGER PRIMARY KEY,"
      " owner TEXT NOT NULL,"
      " fix_key INTEGER NOT NULL,"
      " captured_us INTEGER NOT NULL,"
      " fix_time_us INTEGER,"
      " lat REAL NOT NULL, lon REAL NOT NULL, alt REAL NOT NULL,"
      " sats INTEGER NOT NULL, fixqual INTEGER NOT NULL, rxname TEXT NOT NULL,"
      " crc INTEGER NOT NULL, agl REAL NOT NULL, protocol TEXT NOT NULL, raw_nmea TEXT,"
      " hacc REAL, vacc REAL, speed REAL, heading REAL, pdop REAL)";
  // Returns a copy of the statement with the first occurrence of `from` replaced. Passing the
  // result of one call as `sql` of another combines two changes. A piece that is not found fails
  // the test, and replace then throws std::out_of_range.
  const auto with = [&](std::string_view from, std::string_view to, std::string sql = {}) {
    if (sql.empty()) sql = good;
    const auto at = sql.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return sql.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string sql;
    std::string problem;  // empty: accepted
  };
  // In SQLite a column stands for the rowid only if its type is exactly INTEGER, in any case of
  // letters; INT does not do. A DOUBLE column would turn large keys into floating point and lose
  // digits, and a NUMERIC one would turn a name made of digits into a number. A NOT NULL column
  // that inserts don't fill is a problem only without a default, so the spare note column in the
  // last case is accepted.
  const Case cases[] = {
      {"seq a plain INTEGER", with("seq INTEGER PRIMARY KEY", "seq INTEGER"),
       "seq is not its INTEGER PRIMARY KEY"},
      {"seq INT, no rowid alias", with("seq INTEGER PRIMARY KEY", "seq INT PRIMARY KEY"),
       "seq is not its INTEGER PRIMARY KEY"},
      {"key of two columns",
       with("pdop REAL)", "pdop REAL, PRIMARY KEY (seq, owner))",
            with("seq INTEGER PRIMARY KEY", "seq INTEGER")),
       "column owner is part of the primary key"},
      {"without rowid", good + " WITHOUT ROWID", "it has no rowid"},
      {"fix_key rounded", with("fix_key INTEGER", "fix_key DOUBLE"),
       "column fix_key is of type 'DOUBLE'"},
      {"rxname numeric", with("rxname TEXT", "rxname NUMERIC"),
       "column rxname is of type 'NUMERIC'"},
      {"hacc refuses NULL", with("hacc REAL", "hacc REAL NOT NULL"), "column hacc is NOT NULL"},
      {"pdop missing", with(", pdop REAL", ""), "column pdop is missing"},
      {"a column no insert fills", with("pdop REAL", "pdop REAL, note TEXT NOT NULL"),
       "column note is NOT NULL"},
      {"other spellings and a spare column",
       with("seq INTEGER PRIMARY KEY", "seq integer primary key, note TEXT DEFAULT 'x' NOT NULL"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so its table is created in a new file.
    test::TempDir dir;
    const std::string path = dir.file("b.sqlite3");
    test::sqlite_run(path, c.sql);
    auto file = BacklogFile::open(path, "o", 1 << 20);
    if (c.problem.empty()) {
      ASSERT_TRUE(file) << file.error().report();
      // Being opened is not enough: the accepted table must also take rows and give them back
      // unchanged.
      ASSERT_TRUE((*file)->append(numbered_range(0, 3)));
      std::vector<BackloggedFix> out;
      ASSERT_TRUE((*file)->read_oldest(10, out));
      ASSERT_EQ(out.size(), 3u);
      expect_same(out[2].fix, numbered(2));
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "could not open backlog file " + path);
    EXPECT_EQ(file.error().chain().back(),
              "its fixes table is not the one this daemon makes: " + c.problem);
  }
}

// Rows gone behind the backlog's back (what a second process on the file
// did): the count follows what a read finds, so nobody asks for ever.
TEST(Backlog, CountNeverPromisesMoreThanCanBeRead) {
  test::TempDir dir;
  const std::string path = dir.file("b.sqlite3");
  auto file = open_file(path, "o");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(numbered_range(0, 5)));
  // alt equals the number of the fix, so 2, 3 and 4 are deleted and two of five rows remain.
  // Holding the file does not keep other SQLite connections from changing it.
  test::sqlite_run(path, "DELETE FROM fixes WHERE alt >= 2");
  std::vector<BackloggedFix> out;
  // The read asks for 100 and finds 2, and the count that stood at 5 comes down with it.
  ASSERT_TRUE(file->read_oldest(100, out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(file->size(), 2u);
  // The same must work down to zero, or a caller that loops while size() is above zero would not
  // finish.
  test::sqlite_run(path, "DELETE FROM fixes");
  ASSERT_TRUE(file->read_oldest(100, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(file->size(), 0u);
}

// Delivered rows whose removal fails (a full disk) are not read or counted
// again, the error is SQLite's own, and the removal waits a while before
// it is tried again, then takes them all.
TEST(Backlog, DeliveredRowsAFailedRemovalLeavesAreNotReadAgain) {
  test::TempDir dir;
  const std::string path = dir.file("b.sqlite3");
  auto file = open_file(path, "o");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(numbered_range(0, 10)));
  // The trigger aborts deletes from the table, while inserts and reads go on working. Its text is
  // what the error below must end with.
  test::sqlite_run(
      path, "CREATE TRIGGER keep BEFORE DELETE ON fixes BEGIN SELECT RAISE(ABORT, 'no room'); END");
  std::vector<BackloggedFix> out;
  ASSERT_TRUE(file->read_oldest(4, out));
  // The removal fails, yet the four fixes count as delivered: size() falls from 10 to 6 and the
  // next read starts at number 4.
  Result<void> removed = file->remove_through(out.back().seq);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "could not remove delivered fixes: no room");
  EXPECT_EQ(file->size(), 6u);
  ASSERT_TRUE(file->read_oldest(2, out));
  ASSERT_EQ(out.size(), 2u);
  expect_same(out[0].fix, numbered(4));
  // The next batch while the removal waits: remembered, not tried.
  EXPECT_TRUE(file->remove_through(out.back().seq));
  EXPECT_EQ(file->size(), 4u);
  ASSERT_TRUE(file->read_oldest(100, out));
  ASSERT_EQ(out.size(), 4u);
  expect_same(out[0].fix, numbered(6));
  // The table still holds all ten rows while size() reports four, so the two differ until a
  // removal succeeds.
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM fixes"), "10");

  test::sqlite_run(path, "DROP TRIGGER keep");
  // out[0] is number 6, the first fix not delivered, so one less is the last delivered one. Naming
  // it again delivers nothing new but gives the backlog a chance to retry.
  const std::uint64_t last_delivered = out[0].seq - 1;
  // remove_through also returns success while it waits, so the rows in the file decide: 10 - 6 =
  // 4. The ten seconds have to be longer than the pause before a retry.
  EXPECT_TRUE(test::wait_until(
      [&] {
        return file->remove_through(last_delivered) &&
               test::sqlite_run(path, "SELECT COUNT(*) FROM fixes") == "4";
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(file->size(), 4u);
  // A new backlog counts what is in the file, so delivered rows left behind would show up here.
  file.reset();
  auto again = open_file(path, "o");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
}

// The same on a disk that is really full: a small tmpfs, where the test
// may mount one.
TEST(Backlog, FullDiskKeepsDeliveredRowsUnread) {
  test::TempDir dir;
  const std::string disk = dir.file("disk");
  std::filesystem::create_directory(disk);
  // Mounting needs privileges that a test run often lacks; the test is then skipped, not failed.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs to fill (mount: " << std::strerror(errno) << ")";
  }
  // Unmounts when the test ends, also when an ASSERT returns early. Locals are destroyed in
  // reverse order, so the order of declaration matters: the backlog closes its file first, then
  // the disk is unmounted, then the temporary directory goes. MNT_DETACH lets the unmount succeed
  // even if something still uses the disk.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string path = disk + "/b.sqlite3";
  auto file = open_file(path, "o");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(numbered_range(0, 20)));
  const std::string filler = disk + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    // Writes until the stream reports an error, which happens once the 1 MiB is used up. The
    // braces around it close the stream before the removal is tried.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::vector<BackloggedFix> out;
  ASSERT_TRUE(file->read_oldest(5, out));
  // Deleting needs room as well, because SQLite writes to its journal or log before space in the
  // database is freed.
  Result<void> removed = file->remove_through(out.back().seq);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "could not remove delivered fixes: database or disk is full");
  EXPECT_EQ(file->size(), 15u);
  // Reading still works on the full disk and starts after the five delivered fixes.
  ASSERT_TRUE(file->read_oldest(100, out));
  ASSERT_EQ(out.size(), 15u);
  expect_same(out[0].fix, numbered(5));

  // This frees the space, so that a later attempt can delete the five rows and leave 15.
  std::filesystem::remove(filler);
  const std::uint64_t last_delivered = out[0].seq - 1;
  EXPECT_TRUE(test::wait_until(
      [&] {
        return file->remove_through(last_delivered) &&
               test::sqlite_run(path, "SELECT COUNT(*) FROM fixes") == "15";
      },
      std::chrono::seconds(10)));
}

TEST(Backlog, DefaultPathIsDerivedFromThePlaneId) {
  const char* old = std::getenv("STATE_DIRECTORY");
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv. After
  // this, `old` is only compared with null.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("STATE_DIRECTORY");
  EXPECT_EQ(default_backlog_path("HB-ZKA"), "/var/lib/tervald-ng/backlog-HB-ZKA.sqlite3");
  // The slash and the spaces become underscores, so both IDs would share one file name. The part
  // after the added hyphen keeps them apart.
  const std::string a = default_backlog_path("D/EA BC");
  const std::string b = default_backlog_path("D_EA_BC");
  EXPECT_EQ(a.rfind("/var/lib/tervald-ng/backlog-D_EA_BC-", 0), 0u) << a;
  EXPECT_NE(a, b);
  // systemd can pass several state directories separated by colons; the first one is used.
  setenv("STATE_DIRECTORY", "/run/state/one:/run/state/two", 1);
  EXPECT_EQ(default_backlog_path("HB-ZKA"), "/run/state/one/backlog-HB-ZKA.sqlite3");
  // The environment belongs to the whole process, so it is put back for the tests that run after
  // this one. A variable that was unset is unset again, not set to an empty string.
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
  // User and password are not part of the owner, so rows are still found after a change of login.
  EXPECT_EQ(backlog_owner(single, "HB-ZKA"), "db:3307/Track HB-ZKA");
  // A cluster's nodes in any order are one database.
  DatabaseConfig cluster;
  cluster.database = "Track";
  cluster.hosts = {"db2:3307", "db1"};
  // The hosts are sorted before they are joined, and a host given without a port stays without
  // one.
  EXPECT_EQ(backlog_owner(cluster, "HB-ZKA"), "db1,db2:3307/Track HB-ZKA");
  cluster.hosts = {"db1", "db2:3307"};
  EXPECT_EQ(backlog_owner(cluster, "HB-ZKA"), "db1,db2:3307/Track HB-ZKA");
}

}  // namespace
}  // namespace tervald::db
