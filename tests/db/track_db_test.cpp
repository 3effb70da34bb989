#include "db/track_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/backlog/backlog_file.h"
#include "db/connection.h"
#include "db/db_address.h"
#include "db/backlog/memory_backlog.h"
#include "db/writer/track_writer.h"
#include "db_test_helpers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace tervald::db {
namespace {

using test::LogCapture;
using test::ScratchDatabase;
using test::SqlRows;
using namespace std::chrono_literals;

double num(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "NULL where a number was expected";
    return -1e300;
  }
  return std::stod(*text);
}

// The current time as a DATETIME(6) text, in UTC or the local zone.
std::string now_text(bool utc) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  if (utc) {
    gmtime_r(&ts.tv_sec, &tm);
  } else {
    tzset();
    localtime_r(&ts.tv_sec, &tm);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

// Sets TZ for the scope of the guard.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A server account made for one test, dropped at its end.
class ScratchUser {
 public:
  ScratchUser(ScratchDatabase& scratch, std::string_view tag, const std::string& password,
              const std::vector<std::string>& grants)
      : scratch_(scratch), name_(fmt::format("{}_{}", tag, getpid())) {
    auto& sql = scratch_.sql();
    sql.query(fmt::format("DROP USER IF EXISTS '{}'@'%'", name_));
    sql.query(fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY {}", name_, sql.quote(password)));
    for (const std::string& grant : grants) {
      sql.query(fmt::format("GRANT {} TO '{}'@'%'", grant, name_));
    }
  }
  ~ScratchUser() { scratch_.sql().query(fmt::format("DROP USER IF EXISTS '{}'@'%'", name_)); }
  const std::string& name() const { return name_; }

 private:
  ScratchDatabase& scratch_;
  std::string name_;
};

class TrackDbTest : public ::testing::Test {
 protected:
  // A connected handle with both tables created, or nullopt after a failure.
  std::optional<TrackDb> ready(const DatabaseConfig& config) {
    Result<TrackDb> db = TrackDb::connect(config);
    if (!db) {
      ADD_FAILURE() << db.error().report();
      return std::nullopt;
    }
    if (Result<void> r = db->create_tables(); !r) {
      ADD_FAILURE() << r.error().report();
      return std::nullopt;
    }
    return std::move(*db);
  }
  std::optional<TrackDb> ready() { return ready(scratch_.config()); }

  std::string count(std::string_view table) {
    return scratch_.sql().value(fmt::format("SELECT COUNT(*) FROM {}", table)).value_or("NULL");
  }

  ScratchDatabase scratch_;
};

TEST_F(TrackDbTest, ConnectAndCreateTwiceLeavesRowsAndLogsOnlyHostPortDatabase) {
  LogCapture capture("trace");
  const DatabaseConfig& config = scratch_.config();
  const std::string connected =
      fmt::format("connected to MariaDB {}:{}/{}", config.host, config.port, config.database);
  {
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_track(test::ubx_fix()));
    db->close();
  }
  // A second start finds the tables and only verifies them.
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  EXPECT_EQ(count("TrackHistory"), "1");
  EXPECT_EQ(capture.count(connected), 2u);
  EXPECT_EQ(capture.count("database tables verified"), 2u);
  for (const test::LogEvent& e : capture.events()) EXPECT_EQ(e.target, log::Target::Db);
  test::expect_not_logged(capture, {config.password, build_address(config)});

  const SqlRows columns = scratch_.sql().query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME DESC, ORDINAL_POSITION");
  const std::vector<std::string> expected = {
      "TrackHistory id bigint(20) unsigned",
      "TrackHistory dtime datetime(6)",
      "TrackHistory utctime datetime(6)",
      "TrackHistory lat double",
      "TrackHistory lon double",
      "TrackHistory alt double",
      "TrackHistory sats int(11)",
      "TrackHistory fixqual int(11)",
      "TrackHistory filename varchar(255)",
      "TrackHistory rxname varchar(255)",
      "TrackHistory crc tinyint(1)",
      "TrackHistory latlon point",
      "TrackHistory agl double",
      "TrackHistory protocol varchar(4)",
      "TrackHistory raw_nmea varchar(255)",
      "TrackHistory hacc double",
      "TrackHistory vacc double",
      "TrackHistory speed double",
      "TrackHistory heading double",
      "TrackHistory pdop double",
      "TrackHistory fix_time datetime(6)",
      "TrackHistory fix_key bigint(20) unsigned",
      "Status id bigint(20) unsigned",
      "Status dtime datetime(6)",
      "Status status varchar(255)",
      "Status PlaneID varchar(10)",
  };
  std::vector<std::string> got;
  for (const auto& row : columns) got.push_back(fmt::format("{} {} {}", *row[0], *row[1], *row[2]));
  EXPECT_EQ(got, expected);
}

// TrackHistory as the first release created it, holding rows: the start-up
// appends the new columns and the unique index, keeps the rows, and a second
// start changes nothing.
TEST_F(TrackDbTest, OldTrackHistoryIsMigratedInPlaceAndKeepsItsRows) {
  scratch_.sql().query(
      "CREATE TABLE TrackHistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "dtime DATETIME(6), utctime DATETIME(6), lat DOUBLE, lon DOUBLE, alt DOUBLE, sats INT, "
      "fixqual INT, filename VARCHAR(255), rxname VARCHAR(255), crc BOOL, latlon POINT, "
      "agl DOUBLE, protocol VARCHAR(4), raw_nmea VARCHAR(255), hacc DOUBLE, vacc DOUBLE, "
      "speed DOUBLE, heading DOUBLE, pdop DOUBLE)");
  scratch_.sql().query(
      "INSERT INTO TrackHistory (dtime, utctime, lat, lon, protocol) VALUES "
      "('2025-06-01 10:00:00', '2025-06-01 08:00:00', 47.1, 8.1, 'ubx'), "
      "('2025-06-01 10:00:01', '2025-06-01 08:00:01', 47.2, 8.2, 'nmea')");
  const std::string columns =
      "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'TrackHistory'";
  const std::string old_columns = *scratch_.sql().value(columns);

  LogCapture capture("trace");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    EXPECT_EQ(scratch_.sql().value(columns), old_columns + ",fix_time,fix_key");
    EXPECT_EQ(scratch_.sql().value(
                  "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                  "DATABASE() AND TABLE_NAME = 'TrackHistory' AND INDEX_NAME = 'fix_key' AND "
                  "NON_UNIQUE = 0"),
              "1");
  }
  EXPECT_EQ(capture.count("adding columns fix_time and fix_key to TrackHistory"), 1u);
  EXPECT_EQ(scratch_.sql().query("SELECT lat, protocol, fix_time, fix_key FROM TrackHistory ORDER BY id"),
            (SqlRows{{"47.1", "ubx", std::nullopt, std::nullopt},
                     {"47.2", "nmea", std::nullopt, std::nullopt}}));
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  gps::GpsFix fix = test::ubx_fix();
  fix.fix_key = 77;
  ASSERT_TRUE(db->insert_track(fix));
  EXPECT_EQ(count("TrackHistory"), "3");
}

// A TrackHistory of another shape ends the start-up with the names of the
// columns it lacks, instead of a run in which every insert fails.
TEST_F(TrackDbTest, TableWithoutInsertedColumnsIsAStartUpError) {
  scratch_.sql().query(
      "CREATE TABLE TrackHistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "dtime DATETIME(6), lat DOUBLE)");
  Result<TrackDb> db = TrackDb::connect(scratch_.config());
  ASSERT_TRUE(db) << db.error().report();
  Result<void> r = db->create_tables();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{
                "failed to migrate TrackHistory table",
                "TrackHistory lacks columns the insert needs: utctime, lon, alt, sats, fixqual, "
                "rxname, crc, latlon, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop"}));
}

// A column narrower than what the insert sends would store it clamped, cut
// short or rounded (INSERT IGNORE only warns): the start-up names each such
// column with its type; wider or equivalent types are accepted.
TEST_F(TrackDbTest, ColumnTypesThatWouldAlterTheInsertedValuesAreAStartUpError) {
  struct Case {
    const char* name;
    const char* alter;
    const char* wrong;  // after "...cannot store: "; empty: accepted
  };
  const Case cases[] = {
      {"fix_key INT", "MODIFY fix_key INT", "fix_key int(11) (needs bigint unsigned)"},
      {"fix_key signed BIGINT", "MODIFY fix_key BIGINT",
       "fix_key bigint(20) (needs bigint unsigned)"},
      {"fix_key DECIMAL", "MODIFY fix_key DECIMAL(20,0)",
       "fix_key decimal(20,0) (needs bigint unsigned)"},
      {"rxname too short for a PlaneID", "MODIFY rxname VARCHAR(9)",
       "rxname varchar(9) (needs text of 10 characters or more)"},
      {"rxname a number", "MODIFY rxname INT",
       "rxname int(11) (needs text of 10 characters or more)"},
      {"several at once",
       "MODIFY lat INT, MODIFY dtime DATE, MODIFY protocol CHAR(3), MODIFY latlon BLOB",
       "dtime date (needs datetime(6)), lat int(11) (needs double), latlon blob (needs point), "
       "protocol char(3) (needs text of 4 characters or more)"},
      {"raw_nmea shorter than a stored sentence", "MODIFY raw_nmea VARCHAR(82)",
       "raw_nmea varchar(82) (needs text of 255 characters or more)"},
      {"wide or equivalent types",
       "MODIFY rxname VARCHAR(10), MODIFY protocol TEXT, "
       "MODIFY lat DECIMAL(10,7), MODIFY alt FLOAT, MODIFY utctime TIMESTAMP(6) NULL, "
       "MODIFY latlon GEOMETRY, MODIFY raw_nmea VARBINARY(300), MODIFY fix_key BIGINT UNSIGNED "
       "NULL",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.sql().query("DROP TABLE IF EXISTS TrackHistory");
    ASSERT_TRUE(ready());
    scratch_.sql().query(fmt::format("ALTER TABLE TrackHistory {}", c.alter));
    Result<TrackDb> db = TrackDb::connect(scratch_.config());
    ASSERT_TRUE(db) << db.error().report();
    Result<void> r = db->create_tables();
    if (*c.wrong == '\0') {
      EXPECT_TRUE(r) << r.error().report();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().chain(),
        (std::vector<std::string>{
            "failed to migrate TrackHistory table",
            std::string("TrackHistory columns have types the insert cannot store: ") + c.wrong}));
  }
}

// Fixes sent again after a lost acknowledgement are skipped by their key;
// batches of any size arrive whole and in order.
TEST_F(TrackDbTest, BatchesKeepOrderAndSkipKeysAlreadyStored) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  std::vector<gps::GpsFix> fixes;
  // More than one statement's worth, with NULL and present values mixed.
  for (int i = 0; i < 2500; ++i) {
    gps::GpsFix fix = i % 3 == 0 ? test::nmea_fix() : test::ubx_fix();
    fix.fix_key = 1000 + static_cast<std::uint64_t>(i);
    fix.alt = i;
    fixes.push_back(fix);
  }
  Result<std::uint64_t> first = db->insert_tracks(std::span(fixes).first(1100));
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(*first, 1100u);
  Result<std::uint64_t> all = db->insert_tracks(fixes);
  ASSERT_TRUE(all) << all.error().report();
  EXPECT_EQ(*all, 1400u);
  // Statements of 128 stored keys each: more warnings than the server keeps
  // (64), and still none of them counts as refused.
  EXPECT_EQ(db->take_refusal().rows, 0u);
  EXPECT_EQ(count("TrackHistory"), "2500");
  EXPECT_EQ(count("TrackHistory WHERE (protocol = 'nmea') <> (raw_nmea IS NOT NULL) "
                  "OR (protocol = 'ubx') <> (hacc IS NOT NULL)"),
            "0");
  EXPECT_EQ(scratch_.sql().value("SELECT COUNT(*) FROM TrackHistory t1 JOIN TrackHistory t2 "
                                 "ON t2.id = t1.id + 1 WHERE t2.alt <> t1.alt + 1 "
                                 "OR t2.fix_key <> t1.fix_key + 1"),
            "0");
  // Without a key (0) nothing is skipped.
  ASSERT_TRUE(db->insert_track(test::ubx_fix()));
  ASSERT_TRUE(db->insert_track(test::ubx_fix()));
  EXPECT_EQ(count("TrackHistory WHERE fix_key IS NULL"), "2");
}

// A batch is stored alike as bulk executions (a plain server) and as
// multi-row INSERTs (a Galera node): every column, NULLs and skipped keys too.
TEST_F(TrackDbTest, BulkAndMultiRowInsertsStoreTheSameRows) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  Result<DbAddress> address = parse_address(build_address(scratch_.config()));
  ASSERT_TRUE(address) << address.error().report();
  std::vector<gps::GpsFix> fixes;
  // Over a bulk execution's worth, across whole seconds of both clocks.
  for (int i = 0; i < 1100; ++i) {
    gps::GpsFix fix = i % 3 == 0 ? test::nmea_fix() : test::ubx_fix();
    fix.captured_us = 1'700'000'000'000'000 + i * 99'991;
    if (i % 4 != 0) fix.fix_time_us = fix.captured_us - 500'123;
    if (i % 7 == 0) fix.hacc.reset();
    fix.lat += i * 1e-5;
    fix.lon -= i * 1e-5;
    fix.alt = i * 0.5;
    fix.sats = static_cast<std::uint8_t>(i % 40);
    fix.crc = i % 2 == 0;
    fix.rxname = i % 5 == 0 ? "ZK-é" : "HB-ZKA";
    fix.fix_key = i % 11 == 0 ? 0 : 9000 + static_cast<std::uint64_t>(i);
    fixes.push_back(fix);
  }
  const std::string columns =
      "SELECT dtime, utctime, lat, lon, alt, sats, fixqual, rxname, crc, ST_AsText(latlon), "
      "ST_SRID(latlon), agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop, fix_time, "
      "fix_key FROM TrackHistory ORDER BY id";
  std::vector<SqlRows> stored;
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk" : "multi-row");
    scratch_.sql().query("DELETE FROM TrackHistory");
    auto connection = detail::Connection::open(*address);
    ASSERT_TRUE(connection) << connection.error().report();
    EXPECT_EQ((*connection)->not_ready_reason(), "");
    EXPECT_TRUE((*connection)->bulk_inserts()) << "a plain server takes bulk executions";
    if (!bulk) (*connection)->forbid_bulk_inserts();
    Result<std::uint64_t> first = (*connection)->insert_tracks(std::span(fixes).first(700));
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_EQ(*first, 700u);
    Result<std::uint64_t> all = (*connection)->insert_tracks(fixes);
    ASSERT_TRUE(all) << all.error().report();
    // Keyless rows (every 11th) are stored again; keyed ones are skipped.
    EXPECT_EQ(*all, 400u + 64u);
    EXPECT_EQ((*connection)->take_refusal().rows, 0u);
    stored.push_back(scratch_.sql().query(columns));
  }
  ASSERT_EQ(stored[0].size(), 1164u);
  EXPECT_EQ(stored[0], stored[1]);
  // Spot checks against the fixes themselves.
  EXPECT_EQ(stored[0][1][1], std::optional<std::string>("2023-11-14 22:13:20.099991"));
  EXPECT_EQ(stored[0][1][7], std::optional<std::string>("HB-ZKA"));
  EXPECT_EQ(stored[0][5][7], std::optional<std::string>("ZK-é"));
  EXPECT_EQ(stored[0][0][13], fixes[0].raw_nmea);
  EXPECT_EQ(stored[0][1][13], std::nullopt);
  EXPECT_EQ(stored[0][0][14], std::nullopt);
  EXPECT_EQ(stored[0][0][19], std::nullopt);
  EXPECT_EQ(stored[0][1][19], std::optional<std::string>("2023-11-14 22:13:19.599868"));
  EXPECT_EQ(stored[0][0][20], std::nullopt);
  EXPECT_EQ(stored[0][1][20], std::optional<std::string>("9001"));
}

// A fix that the server holds up goes to the backlog within a second of its
// capture, even after the writer sat idle and when no fix comes after it.
TEST_F(TrackDbTest, WriterSpoolsAFixTheServerHoldsUpWithinASecond) {
  test::TempDir dir;
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  scratch_.sql().query("DELETE FROM TrackHistory");
  const std::string path = dir.file("held.sqlite3");
  auto file = BacklogFile::open(path, "owner", 1ull << 30);
  ASSERT_TRUE(file) << file.error().report();
  WriterSettings settings;
  settings.database = scratch_.config();
  settings.plane_id = "HB-ZKA";
  settings.backlog = std::move(*file);
  TrackWriter writer(std::move(settings), std::move(*db));
  writer.submit(test::ubx_fix());
  ASSERT_TRUE(test::wait_until([&] { return count("TrackHistory") == "1"; }, 10s));
  std::this_thread::sleep_for(1200ms);

  test::SqlClient locker(scratch_.config());
  ASSERT_TRUE(locker.ok());
  locker.query("LOCK TABLES TrackHistory WRITE");
  writer.submit(test::ubx_fix());
  std::this_thread::sleep_for(1s);
  // The writer holds the file; a reader of its own sees what it committed.
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM fixes"), "1");
  locker.query("UNLOCK TABLES");
  writer.finish(60s);
  EXPECT_EQ(count("TrackHistory"), "2");
}

// A table that refuses rows (a CHECK constraint someone added), which a
// multi-row INSERT IGNORE skips: the insert tells them apart from keys
// already stored, and the writer sets them aside with the server's text,
// says so at most once a minute, and does not count them kept.
TEST_F(TrackDbTest, RowsTheTableRefusesAreToldApartFromStoredKeys) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  scratch_.sql().query("ALTER TABLE TrackHistory ADD CONSTRAINT alt_cap CHECK (alt < 5000)");
  std::vector<gps::GpsFix> fixes;
  for (const double alt : {100.0, 6000.0, 200.0, 300.0}) {
    gps::GpsFix fix = test::ubx_fix();
    fix.fix_key = 500 + fixes.size();
    fix.alt = alt;
    fixes.push_back(fix);
  }
  ASSERT_TRUE(db->insert_tracks(std::span(fixes).first(1)));
  Result<std::uint64_t> inserted = db->insert_tracks(fixes);
  ASSERT_TRUE(inserted) << inserted.error().report();
  EXPECT_EQ(*inserted, 2u);
  const Refusal refused = db->take_refusal();
  EXPECT_EQ(refused.rows, 1u);
  EXPECT_NE(refused.reason.find("alt_cap"), std::string::npos) << refused.reason;
  EXPECT_EQ(db->take_refusal().rows, 0u);
  // Alone, the row fails the statement where a multi-row INSERT IGNORE
  // skips it: still a refused row, not a failed call.
  gps::GpsFix alone = test::ubx_fix();
  alone.fix_key = 600;
  alone.alt = 6500;
  Result<void> single = db->insert_track(alone);
  ASSERT_TRUE(single) << single.error().report();
  EXPECT_EQ(db->take_refusal().rows, 1u);

  LogCapture capture("info");
  WriterSettings settings;
  settings.database = scratch_.config();
  settings.plane_id = "HB-ZKA";
  auto backlog = std::make_unique<MemoryBacklog>(1ull << 30);
  MemoryBacklog* held = backlog.get();
  settings.backlog = std::move(backlog);
  TrackWriter writer(std::move(settings), std::move(*db));
  gps::GpsFix kept = test::ubx_fix();
  kept.alt = 400;
  writer.submit(kept);
  for (int i = 0; i < 3; ++i) {
    gps::GpsFix high = test::ubx_fix();
    high.alt = 7000 + i;
    writer.submit(high);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(writer.finish(60s), 1u);
  EXPECT_EQ(count("TrackHistory"), "4");
  std::vector<double> aside;
  for (const RefusedFix& row : held->refused()) {
    aside.push_back(row.fix.alt);
    EXPECT_NE(row.reason.find("CONSTRAINT `alt_cap` failed"), std::string::npos) << row.reason;
  }
  EXPECT_EQ(aside, (std::vector<double>{7000, 7001, 7002}));
  std::uint64_t reported = 0;
  std::size_t lines = 0;
  for (const test::LogEvent& event : capture.events()) {
    EXPECT_EQ(event.message.find("stored already"), std::string::npos) << event.message;
    // A refused row is no outage.
    EXPECT_EQ(event.message.find("database unavailable"), std::string::npos) << event.message;
    const std::string_view text =
        " fixes refused by the server, set aside in the refused table of the backlog (memory): "
        "CONSTRAINT `alt_cap` failed";
    if (const auto at = event.message.find(text); at != std::string::npos) {
      EXPECT_EQ(event.level, log::Level::Error);
      reported += std::stoull(event.message.substr(0, at));
      ++lines;
    }
  }
  EXPECT_EQ(reported, 3u);
  // The first at once, what came within the minute at the end.
  EXPECT_LE(lines, 2u);
}

// A backlog of several batches is delivered oldest first, each fix once,
// while new fixes keep arriving behind it; the backlog is empty afterwards.
TEST_F(TrackDbTest, WriterDeliversALongBacklogInOrderBeforeNewFixes) {
  test::TempDir dir;
  constexpr int kHeld = 3500;
  constexpr int kNew = 300;
  LogCapture capture("info");
  for (const bool in_file : {true, false}) {
    SCOPED_TRACE(in_file ? "file" : "memory");
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    scratch_.sql().query("DELETE FROM TrackHistory");
    std::unique_ptr<Backlog> backlog;
    if (in_file) {
      auto file = BacklogFile::open(dir.file("held.sqlite3"), "owner", 1ull << 30);
      ASSERT_TRUE(file) << file.error().report();
      backlog = std::move(*file);
    } else {
      backlog = std::make_unique<MemoryBacklog>(1ull << 30);
    }
    std::vector<gps::GpsFix> held;
    for (int i = 0; i < kHeld; ++i) {
      gps::GpsFix fix = i % 5 == 0 ? test::nmea_fix() : test::ubx_fix();
      fix.fix_key = 7'000'000 + static_cast<std::uint64_t>(i);
      fix.alt = i;
      held.push_back(fix);
    }
    ASSERT_TRUE(backlog->append(held));
    Backlog* raw = backlog.get();
    WriterSettings settings;
    settings.database = scratch_.config();
    settings.plane_id = "HB-ZKA";
    settings.backlog = std::move(backlog);
    TrackWriter writer(std::move(settings), std::move(*db));
    for (int i = 0; i < kNew; ++i) {
      gps::GpsFix fix = test::ubx_fix();
      fix.alt = kHeld + i;
      writer.submit(fix);
    }
    writer.finish(std::chrono::seconds(60));
    EXPECT_EQ(raw->size(), 0u);
    EXPECT_EQ(count("TrackHistory"), std::to_string(kHeld + kNew));
    // Row ids follow the commits: the n-th row holds alt n.
    EXPECT_EQ(scratch_.sql().value("SELECT COUNT(*) FROM (SELECT alt, ROW_NUMBER() OVER "
                                   "(ORDER BY id) - 1 AS n FROM TrackHistory) t WHERE alt <> n"),
              "0");
    // Nothing was sent twice (the server would have skipped it by its key).
    for (const test::LogEvent& event : capture.events()) {
      EXPECT_EQ(event.message.find("stored already"), std::string::npos) << event.message;
    }
    EXPECT_EQ(count("TrackHistory WHERE alt = 0 AND raw_nmea IS NOT NULL"), "1");
  }
}

// Fixes held in a backlog file, with keys and altitudes 0, 1, ...
std::vector<gps::GpsFix> held_fixes(int n) {
  std::vector<gps::GpsFix> fixes;
  for (int i = 0; i < n; ++i) {
    gps::GpsFix fix = test::ubx_fix();
    fix.fix_key = 9'000'000 + static_cast<std::uint64_t>(i);
    fix.alt = i;
    fixes.push_back(fix);
  }
  return fixes;
}

std::size_t count_messages(const LogCapture& capture, std::string_view part) {
  std::size_t n = 0;
  for (const test::LogEvent& event : capture.events()) {
    n += event.message.find(part) != std::string::npos;
  }
  return n;
}

// Rows gone from the file behind the writer's back (a second process on
// it), or a file that can no longer be read: the writer goes by what it
// reads, once, and ends with nothing held.
TEST_F(TrackDbTest, WriterGoesByWhatTheBacklogReadsNotItsCount) {
  struct Case {
    const char* name;
    const char* behind_its_back;
    std::size_t fallbacks;  // WARNs that the backlog goes to memory
  };
  const Case cases[] = {
      {"rows deleted", "DELETE FROM fixes", 0},
      {"table dropped", "DROP TABLE fixes", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    scratch_.sql().query("DELETE FROM TrackHistory");
    const std::string path = dir.file("held.sqlite3");
    auto file = BacklogFile::open(path, "owner", 1ull << 30);
    ASSERT_TRUE(file) << file.error().report();
    ASSERT_TRUE((*file)->append(held_fixes(5)));
    test::sqlite_run(path, c.behind_its_back);
    LogCapture capture("info");
    WriterSettings settings;
    settings.database = scratch_.config();
    settings.plane_id = "HB-ZKA";
    settings.backlog = std::move(*file);
    TrackWriter writer(std::move(settings), std::move(*db));
    writer.submit(test::ubx_fix());
    EXPECT_EQ(writer.finish(10s), 1u);
    EXPECT_EQ(count("TrackHistory"), "1");
    EXPECT_EQ(count_messages(capture, "stay in the backlog"), 0u);
    EXPECT_EQ(count_messages(capture, "; keeping the backlog in memory"), c.fallbacks);
    EXPECT_TRUE(capture.messages(log::Level::Error).empty())
        << testing::PrintToString(capture.messages(log::Level::Error));
  }
}

// Delivered rows the backlog cannot remove (a full disk; here a trigger
// refuses the DELETE) are sent once, and the real error is logged.
TEST_F(TrackDbTest, WriterSendsRowsTheBacklogCannotRemoveOnce) {
  test::TempDir dir;
  constexpr int kHeld = 1500;  // three batches
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  const std::string path = dir.file("held.sqlite3");
  auto file = BacklogFile::open(path, "owner", 1ull << 30);
  ASSERT_TRUE(file) << file.error().report();
  ASSERT_TRUE((*file)->append(held_fixes(kHeld)));
  test::sqlite_run(
      path, "CREATE TRIGGER keep BEFORE DELETE ON fixes BEGIN SELECT RAISE(ABORT, 'no room'); END");
  LogCapture capture("info");
  WriterSettings settings;
  settings.database = scratch_.config();
  settings.plane_id = "HB-ZKA";
  settings.backlog = std::move(*file);
  TrackWriter writer(std::move(settings), std::move(*db));
  ASSERT_TRUE(
      test::wait_until([&] { return count("TrackHistory") == std::to_string(kHeld); }, 30s));
  writer.finish(10s);
  EXPECT_EQ(count("TrackHistory"), std::to_string(kHeld));
  EXPECT_EQ(count_messages(capture, "stored already"), 0u) << "rows were sent again";
  EXPECT_EQ(count_messages(capture, "stay in the backlog"), 0u);
  const std::size_t failed = count_messages(capture, "failed to remove delivered fixes");
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(count_messages(capture, "could not remove delivered fixes: no room"), failed);
  // Left for the next start, whose keys skip them.
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM fixes"), std::to_string(kHeld));
}

// A trigger that refuses one kind of row fails the whole statement: the
// writer halves the batch down to the rows that fail alone, sets those
// aside in the backlog file with the server's text, delivers the others in
// order, and says so in one ERROR.
TEST_F(TrackDbTest, WriterSetsAsideTheRowsATriggerRefuses) {
  test::TempDir dir;
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  scratch_.sql().query(
      "CREATE TRIGGER refuse_high BEFORE INSERT ON TrackHistory FOR EACH ROW "
      "IF NEW.alt >= 90000 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'above the ceiling'; "
      "END IF");
  const std::string path = dir.file("held.sqlite3");
  auto file = BacklogFile::open(path, "owner", 1ull << 30);
  ASSERT_TRUE(file) << file.error().report();
  // 700 held fixes (two batches), every 97th refused, then live ones.
  constexpr int kHeld = 700;
  std::vector<gps::GpsFix> held = held_fixes(kHeld);
  int refused = 0;
  for (std::size_t i = 5; i < held.size(); i += 97, ++refused) held[i].alt = 90000 + i;
  ASSERT_TRUE((*file)->append(held));
  LogCapture capture("info");
  WriterSettings settings;
  settings.database = scratch_.config();
  settings.plane_id = "HB-ZKA";
  settings.backlog = std::move(*file);
  auto writer = std::make_unique<TrackWriter>(std::move(settings), std::move(*db));
  for (int i = 0; i < 20; ++i) {
    gps::GpsFix fix = test::ubx_fix();
    fix.alt = kHeld + i;
    if (i % 10 == 3) {
      fix.alt = 95000 + i;
      ++refused;
    }
    writer->submit(fix);
    std::this_thread::sleep_for(20ms);
  }
  writer->finish(60s);
  writer.reset();  // lets go of the file
  const int stored = kHeld + 20 - refused;
  EXPECT_EQ(count("TrackHistory"), std::to_string(stored));
  EXPECT_EQ(count("TrackHistory WHERE alt >= 90000"), "0");
  // In order: the n-th row holds the n-th altitude below the ceiling.
  EXPECT_EQ(scratch_.sql().value("SELECT COUNT(*) FROM (SELECT alt, LAG(alt) OVER (ORDER BY id) "
                                 "AS before_it FROM TrackHistory) t WHERE alt <= before_it"),
            "0");
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM fixes"), "0");
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM refused WHERE alt >= 90000 AND "
                                   "reason LIKE 'above the ceiling%' AND refused_at > '2020'"),
            std::to_string(refused));
  EXPECT_EQ(count_messages(capture, "stored already"), 0u);
  EXPECT_EQ(count_messages(capture, "database unavailable"), 0u);
  const std::vector<std::string> errors = capture.messages(log::Level::Error);
  ASSERT_GE(errors.size(), 1u);
  // The first at once; what came within the minute at the end.
  EXPECT_LE(errors.size(), 2u) << testing::PrintToString(errors);
  EXPECT_NE(errors[0].find(" fixes refused by the server, set aside in the refused table of the "
                           "backlog (" + path + "): above the ceiling"),
            std::string::npos)
      << errors[0];

  // Put back as the README shows, once the table takes them, they arrive.
  scratch_.sql().query("DROP TRIGGER refuse_high");
  test::sqlite_run(path,
                   "INSERT INTO fixes (owner, fix_key, captured_us, fix_time_us, lat, lon, alt, "
                   "sats, fixqual, rxname, crc, agl, protocol, raw_nmea, hacc, vacc, speed, "
                   "heading, pdop) SELECT owner, fix_key, captured_us, fix_time_us, lat, lon, "
                   "alt, sats, fixqual, rxname, crc, agl, protocol, raw_nmea, hacc, vacc, speed, "
                   "heading, pdop FROM refused; DELETE FROM refused");
  auto again = BacklogFile::open(path, "owner", 1ull << 30);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ((*again)->size(), static_cast<std::uint64_t>(refused));
  std::optional<TrackDb> db2 = ready();
  ASSERT_TRUE(db2);
  WriterSettings resend;
  resend.database = scratch_.config();
  resend.plane_id = "HB-ZKA";
  resend.backlog = std::move(*again);
  TrackWriter second(std::move(resend), std::move(*db2));
  second.finish(60s);
  EXPECT_EQ(count("TrackHistory"), std::to_string(kHeld + 20));
}

// IGNORE skips a row for a duplicate of any key without an error. Here a
// trigger gives rows an id that is taken, as a cluster can hand out an
// AUTO_INCREMENT id twice while its members change: such a row is not
// stored, so the writer sends it again, and sets aside the row the server
// keeps skipping, rather than count them as stored already. A user who may
// not read TrackHistory cannot tell: one WARN, and the old presumption.
TEST_F(TrackDbTest, WriterSendsAgainRowsSkippedForAnotherKey) {
  struct Case {
    const char* name;
    bool may_select;
    int stored;           // of the 20 held fixes
    const char* refused;  // the refused table
    std::size_t resends;  // WARNs that skipped fixes go again
    std::size_t presumed; // INFOs of fixes stored already
  };
  const Case cases[] = {
      {"the lookup works", true, 19, "12.0 skipped by the server without being stored", 2, 0},
      {"no SELECT on TrackHistory", false, 18, "", 0, 1},
  };
  const std::string password = "Lookup-Pw-7";
  const std::string schema = fmt::format("`{}`", scratch_.name());
  ASSERT_TRUE(ready());
  ScratchUser user(scratch_, "lookup", password,
                   {"INSERT ON " + schema + ".TrackHistory",
                    "SELECT, INSERT, UPDATE ON " + schema + ".Status"});
  // Altitude 5 collides once per connection (a session variable is no part
  // of the transaction), 12 every time.
  scratch_.sql().query(
      "CREATE TRIGGER collide BEFORE INSERT ON TrackHistory FOR EACH ROW "
      "IF NEW.alt = 12 OR (NEW.alt = 5 AND @collided IS NULL) THEN "
      "SET @collided = 1; SET NEW.id = 1; END IF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.sql().query("DELETE FROM TrackHistory");
    scratch_.sql().query("INSERT INTO TrackHistory (id, alt) VALUES (1, -1)");
    DatabaseConfig config = scratch_.config();
    if (!c.may_select) {
      config.user = user.name();
      config.password = password;
    }
    // The tables are there; creating them takes a privilege this user lacks.
    Result<TrackDb> db = TrackDb::connect(config);
    ASSERT_TRUE(db) << db.error().report();
    test::TempDir dir;
    const std::string path = dir.file("held.sqlite3");
    auto file = BacklogFile::open(path, "owner", 1ull << 30);
    ASSERT_TRUE(file) << file.error().report();
    ASSERT_TRUE((*file)->append(held_fixes(20)));
    LogCapture capture("info");
    WriterSettings settings;
    settings.database = config;
    settings.plane_id = "HB-ZKA";
    settings.backlog = std::move(*file);
    auto writer = std::make_unique<TrackWriter>(std::move(settings), std::move(*db));
    writer->finish(30s);
    writer.reset();  // lets go of the file
    EXPECT_EQ(count("TrackHistory WHERE alt >= 0"), std::to_string(c.stored));
    EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM fixes"), "0");
    EXPECT_EQ(test::sqlite_run(path, "SELECT alt || ' ' || reason FROM refused"), c.refused);
    EXPECT_EQ(
        count_messages(capture, "fixes the server skipped were not stored; sending them again"),
        c.resends);
    EXPECT_EQ(count_messages(capture, "2 of 20 fixes were stored already"), c.presumed);
    // What the server said of them, whatever the lookup can do.
    EXPECT_GE(count_messages(capture, "the server skipped 2 rows for a duplicate id: Duplicate "
                                      "entry '1' for key 'PRIMARY'"),
              1u);
    EXPECT_EQ(count_messages(capture, "cannot tell whether skipped fixes are stored: failed to "
                                      "look up stored fixes: SELECT command denied"),
              c.may_select ? 0u : 1u);
  }
}

// A column dropped refuses every row alike: nothing is set aside, one
// ERROR names the cause, the fixes wait in the backlog and arrive, once
// each, when the column is back.
TEST_F(TrackDbTest, WriterPausesWhileAColumnIsMissingAndLosesNothing) {
  test::TempDir dir;
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  const std::string path = dir.file("held.sqlite3");
  auto file = BacklogFile::open(path, "owner", 1ull << 30);
  ASSERT_TRUE(file) << file.error().report();
  LogCapture capture("info");
  WriterSettings settings;
  settings.database = scratch_.config();
  settings.plane_id = "HB-ZKA";
  settings.backlog = std::move(*file);
  TrackWriter writer(std::move(settings), std::move(*db));
  writer.submit(test::ubx_fix());
  ASSERT_TRUE(test::wait_until([&] { return count("TrackHistory") == "1"; }, 10s));
  scratch_.sql().query("ALTER TABLE TrackHistory DROP COLUMN pdop");
  constexpr int kWhileMissing = 20;
  for (int i = 0; i < kWhileMissing; ++i) {
    writer.submit(test::ubx_fix());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count("TrackHistory"), "1");
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM refused"), "0");
  scratch_.sql().query("ALTER TABLE TrackHistory ADD COLUMN pdop DOUBLE");
  // Tried again every 10 s.
  EXPECT_TRUE(test::wait_until(
      [&] { return count("TrackHistory") == std::to_string(1 + kWhileMissing); }, 25s));
  EXPECT_EQ(writer.finish(10s), 1u + kWhileMissing);
  EXPECT_EQ(count("TrackHistory"), std::to_string(1 + kWhileMissing));
  EXPECT_EQ(test::sqlite_run(path, "SELECT COUNT(*) FROM refused"), "0");
  const std::vector<std::string> errors = capture.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("database writes refused: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("pdop"), std::string::npos) << errors[0];
}

// Group commit as the server sees it at 10 Hz: with flush_ms 0 each fix is
// a commit of its own; with 200 two or three share one. Either way each is
// committed well within the second that a crash may cost.
TEST_F(TrackDbTest, WriterGroupsLiveFixesByTheFlushInterval) {
  ASSERT_TRUE(ready());
  // Rows of one statement share its start time.
  scratch_.sql().query("ALTER TABLE TrackHistory ADD COLUMN committed DATETIME(6)");
  scratch_.sql().query(
      "CREATE TRIGGER stamp BEFORE INSERT ON TrackHistory FOR EACH ROW "
      "SET NEW.committed = UTC_TIMESTAMP(6)");
  struct Case {
    const char* name;
    std::uint32_t flush_ms;
    double min_rows_per_commit;
    double max_rows_per_commit;
  };
  const Case cases[] = {
      {"fix by fix", 0, 1.0, 1.2},
      {"default", 200, 1.8, 3.5},
  };
  constexpr int kFixes = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.sql().query("DELETE FROM TrackHistory");
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    WriterSettings settings;
    settings.database = scratch_.config();
    settings.database.flush_ms = c.flush_ms;
    settings.plane_id = "HB-ZKA";
    TrackWriter writer(std::move(settings), std::move(*db));
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFixes; ++i) {
      std::this_thread::sleep_until(next);
      next += 100ms;
      gps::GpsFix fix = test::ubx_fix();
      fix.captured_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      writer.submit(fix);
    }
    writer.finish(10s);
    ASSERT_EQ(count("TrackHistory"), std::to_string(kFixes));
    const double commits = num(scratch_.sql().value("SELECT COUNT(DISTINCT committed) FROM TrackHistory"));
    const double rows_per_commit = kFixes / commits;
    EXPECT_GE(rows_per_commit, c.min_rows_per_commit);
    EXPECT_LE(rows_per_commit, c.max_rows_per_commit);
    const double slowest_ms = num(scratch_.sql().value(
        "SELECT MAX(TIMESTAMPDIFF(MICROSECOND, utctime, committed)) / 1000 FROM TrackHistory"));
    EXPECT_LT(slowest_ms, 1000) << "a fix waited past the second a crash may cost";
  }
}

// A backlog in memory does not outlive the process: what it holds at the
// end is lost, said so, and not counted as kept.
TEST_F(TrackDbTest, WriterCountsAMemoryBacklogLeftAtTheEndAsLost) {
  LogCapture capture("info");
  WriterSettings settings;
  settings.database = scratch_.config();
  settings.database.port = 1;  // nobody answers
  settings.plane_id = "HB-ZKA";
  settings.unavailable_at_start = true;
  TrackWriter writer(std::move(settings), std::nullopt);
  for (int i = 0; i < 5; ++i) writer.submit(test::ubx_fix());
  EXPECT_EQ(writer.finish(0ms), 0u);
  const std::vector<std::string> errors = capture.messages(log::Level::Error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "5 fixes lost: the database did not take them and the backlog is in memory"),
            1)
      << testing::PrintToString(errors);
  EXPECT_EQ(count_messages(capture, "stay in the backlog"), 0u);
}

// A privilege revoked during the run is a person's to restore, not an
// outage: one ERROR names it, the fixes wait in the backlog, and once it is
// granted again they all arrive, without a line for each try.
TEST_F(TrackDbTest, WriterKeepsTheFixesWhileAPrivilegeIsRevoked) {
  ASSERT_TRUE(ready());
  const std::string password = "Revoked-Pw-41";
  const std::string schema = fmt::format("`{}`", scratch_.name());
  // Table grants: a revoke reaches a session at once (database grants wait
  // for its next USE).
  ScratchUser user(scratch_, "revoked", password,
                   {"SELECT ON " + schema + ".*", "INSERT ON " + schema + ".TrackHistory",
                    "INSERT, UPDATE ON " + schema + ".Status"});
  DatabaseConfig config = scratch_.config();
  config.user = user.name();
  config.password = password;
  Result<TrackDb> db = TrackDb::connect(config);
  ASSERT_TRUE(db) << db.error().report();
  Result<void> writes = db->check_writes();
  ASSERT_TRUE(writes) << writes.error().report();

  LogCapture capture("info");
  WriterSettings settings;
  settings.database = config;
  settings.plane_id = "HB-ZKA";
  settings.status_text = [](std::uint64_t kept) { return fmt::format("{} fixes", kept); };
  TrackWriter writer(std::move(settings), std::move(*db));
  writer.submit(test::ubx_fix());
  ASSERT_TRUE(test::wait_until([&] { return count("TrackHistory") == "1"; }, 10s));

  const std::string grantee = fmt::format("'{}'@'%'", user.name());
  // The Status row first, while the fixes still go: a refused row alone
  // holds nothing up.
  scratch_.sql().query(fmt::format("REVOKE UPDATE ON {}.Status FROM {}", schema, grantee));
  // A Status row is due every second.
  std::this_thread::sleep_for(1500ms);
  writer.submit(test::ubx_fix());
  ASSERT_TRUE(test::wait_until([&] { return count("TrackHistory") == "2"; }, 10s));
  scratch_.sql().query(fmt::format("REVOKE INSERT ON {}.TrackHistory FROM {}", schema, grantee));
  constexpr int kWhileRevoked = 30;
  for (int i = 0; i < kWhileRevoked; ++i) {
    writer.submit(test::ubx_fix());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count("TrackHistory"), "2");
  scratch_.sql().query(fmt::format("GRANT INSERT ON {}.TrackHistory TO {}", schema, grantee));
  scratch_.sql().query(fmt::format("GRANT UPDATE ON {}.Status TO {}", schema, grantee));
  EXPECT_TRUE(test::wait_until(
      [&] { return count("TrackHistory") == std::to_string(2 + kWhileRevoked); }, 30s));
  const std::string final_status = fmt::format("{} fixes", 2 + kWhileRevoked);
  EXPECT_TRUE(test::wait_until(
      [&] { return scratch_.sql().value("SELECT status FROM Status") == final_status; }, 30s));
  EXPECT_EQ(writer.finish(10s), 2u + kWhileRevoked);
  EXPECT_EQ(count("TrackHistory"), std::to_string(2 + kWhileRevoked));

  std::vector<std::string> errors;
  for (const test::LogEvent& event : capture.events()) {
    if (event.level == log::Level::Error) errors.push_back(event.message);
    EXPECT_EQ(event.message.find("database unavailable"), std::string::npos) << event.message;
  }
  std::string all;
  for (const std::string& e : errors) all += e + "\n";
  ASSERT_EQ(errors.size(), 2u) << all;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0].rfind("database writes refused: failed to insert track record: INSERT "
                            "command denied to user '" +
                                user.name() + "'@",
                            0),
            0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("database writes refused: failed to update status: UPDATE command "
                            "denied to user '" +
                                user.name() + "'@",
                            0),
            0u)
      << errors[1];
  EXPECT_EQ(capture.count("status row written again"), 1u);
}

TEST_F(TrackDbTest, CreateTablesNamesTheRefusedTable) {
  struct Case {
    const char* name;
    std::vector<std::string> grants;
    const char* message;
    const char* tables_after;
  };
  const std::string db = fmt::format("`{}`", scratch_.name());
  const Case cases[] = {
      {"no CREATE privilege",
       {"SELECT, INSERT, UPDATE ON " + db + ".*"},
       "failed to create TrackHistory table",
       "0"},
      {"CREATE for TrackHistory only",
       {"CREATE ON " + db + ".TrackHistory"},
       "failed to create Status table",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.sql().query("DROP TABLE IF EXISTS TrackHistory, Status");
    const std::string password = "Refused-Pw-73";
    ScratchUser user(scratch_, "limited", password, c.grants);
    DatabaseConfig config = scratch_.config();
    config.user = user.name();
    config.password = password;
    LogCapture capture("trace");
    Result<TrackDb> handle = TrackDb::connect(config);
    ASSERT_TRUE(handle) << handle.error().report();
    Result<void> r = handle->create_tables();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_GE(r.error().depth(), 2u);
    test::expect_not_shown(r.error(), {password});
    EXPECT_EQ(capture.count("database tables verified"), 0u);
    EXPECT_EQ(scratch_.sql().value("SELECT COUNT(*) FROM information_schema.TABLES "
                                   "WHERE TABLE_SCHEMA = DATABASE()"),
              c.tables_after);
  }
}

TEST_F(TrackDbTest, ConnectFailuresShowNeitherPasswordNorAddress) {
  struct Case {
    const char* name;
    std::string password;
    std::uint16_t port;
    std::string database;
    std::vector<std::string> secrets;  // besides the password and the address
  };
  const DatabaseConfig& good = scratch_.config();
  const Case cases[] = {
      {"server unreachable", good.password, 1, good.database, {}},
      {"wrong password", "Wr0ng-Pa55-word", good.port, good.database, {}},
      {"unknown database", good.password, good.port, "scratch_missing_db", {}},
      {"plain slash in password", "Ab7q/Cd8z", good.port, good.database, {"Ab7q", "Cd8z"}},
      {"plain question mark in password", "Ab7q?Cd8z", good.port, good.database, {"Ab7q", "Cd8z"}},
      {"plain hash in password", "Ab7q#Cd8z", good.port, good.database, {"Ab7q", "Cd8z"}},
      // Read as a URL this names the host "evil.invalid": never contacted.
      {"plain @ and slash in password",
       "Ab7q@evil.invalid/Cd8z",
       good.port,
       good.database,
       {"Ab7q", "evil", "Cd8z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseConfig config = good;
    config.password = c.password;
    config.port = c.port;
    config.database = c.database;
    LogCapture capture("trace");
    Result<TrackDb> db = TrackDb::connect(config);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "failed to connect to MariaDB");
    EXPECT_GE(db.error().depth(), 2u);
    std::vector<std::string> secrets = c.secrets;
    secrets.push_back(c.password);
    secrets.push_back(build_address(config));
    test::expect_not_shown(db.error(), secrets);
    test::expect_not_logged(capture, secrets);
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST_F(TrackDbTest, PercentEncodedPasswordWithReservedCharactersConnects) {
  const std::string password = "a/b?c#d%41@e";
  ScratchUser user(scratch_, "pct", password, {fmt::format("ALL ON `{}`.*", scratch_.name())});
  DatabaseConfig config = scratch_.config();
  config.user = user.name();
  config.password = "a%2Fb%3Fc%23d%2541%40e";
  Result<TrackDb> db = TrackDb::connect(config);
  ASSERT_TRUE(db) << db.error().report();
  EXPECT_TRUE(db->create_tables());
}

TEST_F(TrackDbTest, FixesAreStoredColumnByColumn) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  const gps::GpsFix fixes[] = {test::ubx_fix(), test::nmea_fix()};
  for (const gps::GpsFix& fix : fixes) {
    SCOPED_TRACE(fix.protocol);
    ASSERT_TRUE(db->insert_track(fix));
    const SqlRows rows = scratch_.sql().query(
        "SELECT lat, lon, alt, sats, fixqual, filename, rxname, crc, ST_X(latlon), ST_Y(latlon), "
        "ST_SRID(latlon), agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop "
        "FROM TrackHistory ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(num(r[0]), fix.lat);
    EXPECT_EQ(num(r[1]), fix.lon);
    EXPECT_EQ(num(r[2]), fix.alt);
    EXPECT_EQ(r[3], std::to_string(fix.sats));
    EXPECT_EQ(r[4], std::to_string(fix.fixqual));
    EXPECT_EQ(r[5], std::nullopt) << "filename";
    EXPECT_EQ(r[6], fix.rxname);
    EXPECT_EQ(r[7], fix.crc ? "1" : "0");
    EXPECT_EQ(num(r[8]), fix.lon) << "x of latlon is the longitude";
    EXPECT_EQ(num(r[9]), fix.lat) << "y of latlon is the latitude";
    EXPECT_EQ(r[10], "0");
    EXPECT_EQ(num(r[11]), fix.agl);
    EXPECT_EQ(r[12], fix.protocol);
    EXPECT_EQ(r[13], fix.raw_nmea);
    const std::optional<double> optionals[] = {fix.hacc, fix.vacc, fix.speed, fix.heading,
                                               fix.pdop};
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(r[14 + i].has_value(), optionals[i].has_value());
      if (optionals[i]) {
        EXPECT_EQ(num(r[14 + i]), *optionals[i]);
      }
    }
  }
}

// utctime and dtime are the fix's capture instant in UTC and local time,
// fix_time the receiver's own UTC time, all with microseconds; a fix without
// a receiver time stores NULL.
TEST_F(TrackDbTest, TimeStampsComeFromTheFixInUtcAndLocalTime) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  struct Case {
    const char* tz;
    std::optional<std::int64_t> fix_time_us;
    const char* dtime;
    const char* fix_time;
  };
  // 2026-03-01 23:30:05.123456 UTC, and a receiver time 0.5 s before it.
  const std::int64_t captured_us = 1772407805'123456;
  const Case cases[] = {
      {"UTC0", captured_us - 500'000, "2026-03-01 23:30:05.123456", "2026-03-01 23:30:04.623456"},
      {"IST-5:30", std::nullopt, "2026-03-02 05:00:05.123456", nullptr},
      {"BRT3", 951782399'000001, "2026-03-01 20:30:05.123456", "2000-02-28 23:59:59.000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TzGuard tz(c.tz);
    gps::GpsFix fix = test::ubx_fix();
    fix.captured_us = captured_us;
    fix.fix_time_us = c.fix_time_us;
    ASSERT_TRUE(db->insert_track(fix));
    const SqlRows rows = scratch_.sql().query(
        "SELECT DATE_FORMAT(utctime, '%Y-%m-%d %H:%i:%s.%f'), "
        "DATE_FORMAT(dtime, '%Y-%m-%d %H:%i:%s.%f'), DATE_FORMAT(fix_time, '%Y-%m-%d %H:%i:%s.%f') "
        "FROM TrackHistory ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "2026-03-01 23:30:05.123456");
    EXPECT_EQ(rows[0][1], c.dtime);
    EXPECT_EQ(rows[0][2], c.fix_time ? std::optional<std::string>(c.fix_time) : std::nullopt);
  }
}

TEST_F(TrackDbTest, StatusRowIsInsertedOnceThenUpdatedAndOthersUntouched) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  auto& sql = scratch_.sql();
  sql.query("INSERT INTO Status VALUES (1, '2001-02-03 04:05:06.000007', 'other daemon', 'OTHER')");
  const auto status_rows = [&] {
    return sql.query("SELECT id, status, PlaneID FROM Status ORDER BY id");
  };
  const test::SqlRow other = {"1", "other daemon", "OTHER"};

  TzGuard tz("IST-5:30");
  const std::string before = now_text(false);
  ASSERT_TRUE(db->write_status("starting", "HB-ZKA"));  // no row 2: UPDATE finds none, INSERT
  const std::string after = now_text(false);
  EXPECT_EQ(status_rows(), (SqlRows{other, {"2", "starting", "HB-ZKA"}}));
  const std::string dtime =
      *sql.value("SELECT DATE_FORMAT(dtime, '%Y-%m-%d %H:%i:%s.%f') FROM Status WHERE id = 2");
  EXPECT_LE(before, dtime);
  EXPECT_LE(dtime, after);

  ASSERT_TRUE(db->write_status("running 10 Hz", "HB-ZKB"));
  EXPECT_EQ(status_rows(), (SqlRows{other, {"2", "running 10 Hz", "HB-ZKB"}}));

  sql.query("DELETE FROM Status WHERE id = 2");
  ASSERT_TRUE(db->write_status("back", "HB-ZKA"));
  EXPECT_EQ(status_rows(), (SqlRows{other, {"2", "back", "HB-ZKA"}}));
  EXPECT_EQ(sql.value("SELECT dtime FROM Status WHERE id = 1"), "2001-02-03 04:05:06.000007");
}

// An UPDATE that matches the row but changes nothing must still count it;
// otherwise the INSERT that follows collides with the existing row.
TEST_F(TrackDbTest, StatusUpdateThatChangesNothingStillFindsTheRow) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->write_status("first", "HB-ZKA"));
  scratch_.sql().query(
      "CREATE TRIGGER keep_status BEFORE UPDATE ON Status FOR EACH ROW "
      "SET NEW.dtime = OLD.dtime, NEW.status = OLD.status, NEW.PlaneID = OLD.PlaneID");
  Result<void> r = db->write_status("second", "HB-ZKA");
  EXPECT_TRUE(r) << (r ? "" : r.error().report());
  EXPECT_EQ(scratch_.sql().query("SELECT id, status FROM Status"), (SqlRows{{"2", "first"}}));
}

TEST_F(TrackDbTest, OverlongPlaneIdFailsTheStatusButNotTheTrack) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  const std::string eleven = "HB-ZKA-1234";

  Result<void> absent = db->write_status("running", eleven);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "failed to insert status");
  EXPECT_GE(absent.error().depth(), 2u);

  ASSERT_TRUE(db->write_status("running", "HB-ZKA"));
  Result<void> present = db->write_status("running", eleven);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "failed to update status");

  gps::GpsFix fix = test::ubx_fix();
  fix.rxname = eleven;
  ASSERT_TRUE(db->insert_track(fix));
  EXPECT_EQ(scratch_.sql().value("SELECT rxname FROM TrackHistory"), eleven);
}

TEST_F(TrackDbTest, SqlMetacharactersAreStoredLiterally) {
  std::optional<TrackDb> db = ready();
  ASSERT_TRUE(db);
  const std::string texts[] = {
      "O'Brien",
      "back\\slash \\' \\\\",
      "\"double\" and 'single'",
      "'; DROP TABLE TrackHistory; --",
      "x'); DELETE FROM Status; --",
      "%_? ?? $1 :name",
      "Z\xC3\xBCrich \xE2\x9C\x88",  // UTF-8
      std::string("nul\0byte", 8),
  };
  const std::string plane = "P'\\\";--%";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    gps::GpsFix fix = test::nmea_fix();
    fix.rxname = text;
    fix.raw_nmea = text;
    ASSERT_TRUE(db->insert_track(fix));
    ASSERT_TRUE(db->write_status(text, plane));
    EXPECT_EQ(scratch_.sql().query("SELECT rxname, raw_nmea FROM TrackHistory ORDER BY id DESC "
                                   "LIMIT 1"),
              (SqlRows{{text, text}}));
    EXPECT_EQ(scratch_.sql().query("SELECT status, PlaneID FROM Status"), (SqlRows{{text, plane}}));
  }
  EXPECT_EQ(count("TrackHistory"), std::to_string(std::size(texts)));
}

TEST_F(TrackDbTest, CloseReleasesEveryConnection) {
  const auto sessions = [&] {
    return scratch_.sql().value(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
        "ID <> CONNECTION_ID()");
  };
  // The server forgets a session a moment after the client has said goodbye.
  const auto sessions_settle_at_zero = [&] {
    for (int i = 0; i < 100 && sessions() != "0"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return sessions();
  };
  {
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(db->insert_track(test::ubx_fix()));
      ASSERT_TRUE(db->write_status(fmt::format("fix {}", i), "HB-ZKA"));
    }
    // One statement at a time needs one connection, reused throughout.
    EXPECT_EQ(sessions(), "1");
    db->close();
    db->close();
    EXPECT_EQ(sessions_settle_at_zero(), "0");
    Result<void> r = db->insert_track(test::ubx_fix());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to insert track record");
    Result<void> s = db->write_status("closed", "HB-ZKA");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to update status");
  }
  {
    std::optional<TrackDb> db = ready();
    ASSERT_TRUE(db);
    EXPECT_EQ(sessions(), "1");
  }
  EXPECT_EQ(sessions_settle_at_zero(), "0");
}

}  // namespace
}  // namespace tervald::db
