/*
 * Checks the configuration parser on text in memory and the loader on files on disk: first the
 * values that come out, then the wording of the failures. Most texts are made by appending TOML to
 * kRequired, which holds the two keys a parse can't do without, so such a case passes or fails on
 * its added lines alone. Parser failures are compared through message(), loader failures through
 * chain(), where the context comes first and its cause after it.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "config.h"
#include "support/temp_dir.h"

namespace tervald {
namespace {

constexpr const char* kRequired = "gpsdevice = \"/dev/ttyACM0\"\nPlaneID = \"D-EABC\"\n";

TEST(Config, RequiredKeysAloneGiveEveryDefault) {
  const auto config = parse_config(kRequired);
  // ASSERT ends the test on failure, which keeps the lines below from dereferencing a result that
  // holds an error.
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->gpsdevice, "/dev/ttyACM0");
  EXPECT_EQ(config->PlaneID, "D-EABC");
  EXPECT_EQ(config->baud, 115200u);
  EXPECT_EQ(config->log_level, "info");
  EXPECT_EQ(config->database.host, "127.0.0.1");
  EXPECT_EQ(config->database.port, 3306);
  EXPECT_EQ(config->database.user, "Lumivane");
  EXPECT_EQ(config->database.password, "");
  EXPECT_EQ(config->database.database, "Wexaloft");
  EXPECT_FALSE(config->ntp.enable_shm);
  EXPECT_EQ(config->ntp.shm_unit, 0);
  EXPECT_EQ(config->dem.path, "/usr/share/srtm3/");
  EXPECT_EQ(config->backlog.path, "");
  EXPECT_EQ(config->backlog.max_mb, 512u);
}

TEST(Config, TablesInEveryFormAndUnknownKeys) {
  // The same host is set through a [database] header, an inline table and a dotted key. The
  // unknown keys and the unknown table must be ignored. Planeid holds an integer, so a parser that
  // matched keys without regard to case would not get through the third text.
  const std::string texts[] = {
      std::string(kRequired) + "[database]\nhost = \"db.local\"\nextra = [1, 2]\n[other]\nx = 1\n",
      std::string(kRequired) + "database = { host = \"db.local\" }\n",
      std::string(kRequired) + "database.host = \"db.local\"\nunknown = 1.5\nPlaneid = 3\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto config = parse_config(text);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->database.host, "db.local");
    // One key set in a table leaves the others at their defaults.
    EXPECT_EQ(config->database.port, 3306);
    EXPECT_EQ(config->database.database, "Wexaloft");
  }
  // baud and log_level stand before [ntp] because TOML gives the keys after a header to that
  // table. 255 is the largest shm_unit a u8 holds. The empty dem path is kept as given, not
  // replaced by the default.
  const auto full = parse_config(std::string(kRequired) +
                                 "baud = 250000\nlog_level = \"verbose\"\n"
                                 "[ntp]\nenable_shm = true\nshm_unit = 255\n[dem]\npath = \"\"\n"
                                 "[backlog]\npath = \"/tmp/b.sqlite3\"\nmax_mb = 3\n");
  ASSERT_TRUE(full) << full.error().report();
  EXPECT_EQ(full->baud, 250000u);
  EXPECT_EQ(full->log_level, "verbose");
  EXPECT_TRUE(full->ntp.enable_shm);
  EXPECT_EQ(full->ntp.shm_unit, 255);
  EXPECT_EQ(full->dem.path, "");
  EXPECT_EQ(full->backlog.path, "/tmp/b.sqlite3");
  EXPECT_EQ(full->backlog.max_mb, 3u);
}

TEST(Config, DecoderMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the last line of the reader's message
  };
  const std::string r = kRequired;
  // A value of the wrong kind is an "invalid type", one of the right kind but out of range an
  // "invalid value": 4294967296 is 2^32, one more than a u32 holds, as 65536 is for u16 and 256
  // for u8. 115200.0 is refused although it is a whole number. The empty file lacks both required
  // keys and reports gpsdevice.
  const Case cases[] = {
      {"empty file", "", "missing field `gpsdevice`"},
      {"PlaneID missing", "gpsdevice = \"x\"\n", "missing field `PlaneID`"},
      {"capitals differ", "gpsdevice = \"x\"\nPlaneid = \"y\"\n", "missing field `PlaneID`"},
      {"PlaneID integer", "gpsdevice = \"x\"\nPlaneID = 42\n",
       "invalid type: integer `42`, expected a string"},
      {"baud negative", r + "baud = -1\n", "invalid value: integer `-1`, expected u32"},
      {"baud too large", r + "baud = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"baud float", r + "baud = 115200.0\n",
       "invalid type: floating point `115200.0`, expected u32"},
      {"port too large", r + "[database]\nport = 65536\n",
       "invalid value: integer `65536`, expected u16"},
      {"shm_unit 256", r + "[ntp]\nshm_unit = 256\n", "invalid value: integer `256`, expected u8"},
      {"enable_shm string", r + "[ntp]\nenable_shm = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"host array", r + "[database]\nhost = [1]\n", "invalid type: sequence, expected a string"},
      {"gpsdevice table", "gpsdevice = {}\nPlaneID = \"x\"\n",
       "invalid type: map, expected a string"},
      {"database scalar", r + "database = 5\n",
       "invalid type: integer `5`, expected struct DatabaseConfig"},
      {"dem scalar", r + "dem = \"/x\"\n", "invalid type: string \"/x\", expected struct DemConfig"},
      {"backlog max_mb 0", r + "[backlog]\nmax_mb = 0\n",
       "invalid value: integer `0`, expected at least 1 (MiB)"},
      {"backlog max_mb string", r + "[backlog]\nmax_mb = \"1G\"\n",
       "invalid type: string \"1G\", expected u32"},
      {"ntp bool", r + "ntp = true\n", "invalid type: boolean `true`, expected struct NtpConfig"},
      {"duplicate at root", r + "baud = 1\nbaud = 2\n", "duplicate key `baud` in document root"},
      {"duplicate in table", r + "[database]\nport = 1\nport = 2\n",
       "duplicate key `port` in table `database`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    const std::string& message = config.error().message();
    const std::size_t last = message.rfind('\n');
    // A message with a position has several lines, one without has a single line. The text after
    // the last newline is compared, or the whole message when rfind finds none.
    EXPECT_EQ(message.substr(last == std::string::npos ? 0 : last + 1), c.message);
  }
}

TEST(Config, PositionLayoutPutsCaretsUnderTheValue) {
  const auto config = parse_config(std::string(kRequired) + "baud = -1\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 3, column 8\n"
            "  |\n"
            "3 | baud = -1\n"
            "  |        ^^\n"
            "invalid value: integer `-1`, expected u32");
  // A missing root field has no position.
  EXPECT_EQ(parse_config("PlaneID = \"x\"").error().message(), "missing field `gpsdevice`");
  // Syntax errors carry the position too.
  const auto syntax = parse_config("gpsdevice = \n");
  ASSERT_FALSE(syntax);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // column number open.
  EXPECT_EQ(syntax.error().message().rfind("TOML parse error at line 1, column ", 0), 0u);
}

TEST(Config, LoadErrorsNameThePath) {
  test::TempDir dir;
  const std::string missing = dir.file("missing.conf");
  auto e = load_config(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(),
            (std::vector<std::string>{"could not read " + missing,
                                      "No such file or directory (os error 2)"}));

  const std::string latin1 = dir.file("latin1.conf");
  // 0xFC is a letter in Latin-1 but occurs nowhere in valid UTF-8. The temporary stream closes at
  // the end of the statement, so the file is complete before it is loaded.
  std::ofstream(latin1) << "gpsdevice = \"/dev/x\"\nPlaneID = \"Z\xfcrich\"\n";
  e = load_config(latin1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(), (std::vector<std::string>{"could not read " + latin1,
                                                          "stream did not contain valid UTF-8"}));

  // Linux lets a directory be opened for reading and fails the read itself, so checking the open
  // alone would not catch this.
  e = load_config(dir.path().string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain()[1], "Is a directory (os error 21)");

  const std::string bad = dir.file("bad.conf");
  std::ofstream(bad) << "gpsdevice = 1\n";
  e = load_config(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain()[0], "could not parse " + bad);
}

}  // namespace
}  // namespace tervald
