/*
 * Checks how configuration text becomes settings or an error, through parse_config on strings and
 * load_config on real files. Most inputs are kRequired with more TOML appended, so a case differs
 * from a valid file by just the part under test, and the expected line numbers count from its two
 * lines. The tests compare error wording and positions exactly where the program sets them, and
 * loosely where the TOML parser's own words come in. A second group searches error reports for
 * pieces of the password, and the last group covers the limits on key depth and file size.
 */
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace tervald {
namespace {

constexpr const char* kRequired = "gpsdevice = \"/dev/ttyACM0\"\nPlaneID = \"D-EABC\"\n";

TEST(Config, RequiredKeysAloneGiveEveryDefault) {
  const auto config = parse_config(kRequired);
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
  EXPECT_EQ(config->metrics.textfile, "");
}

TEST(Config, TablesInEveryFormAndUnknownKeys) {
  // The same setting as a table header, an inline table and a dotted key. Each text sets just the
  // host, so port and database name must keep their defaults even though the table is present.
  // Unknown keys and tables are ignored at both levels, and `Planeid = 3` counts as unknown
  // because capitals matter, so its wrong type is no error.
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
    EXPECT_EQ(config->database.port, 3306);
    EXPECT_EQ(config->database.database, "Wexaloft");
  }
  // Values at or beyond the usual: 255 is the largest shm_unit a u8 holds, and parsing accepts a
  // log_level of "verbose" and a baud of 250000 as they stand.
  const auto full = parse_config(std::string(kRequired) +
                                 "baud = 250000\nlog_level = \"verbose\"\n"
                                 "[ntp]\nenable_shm = true\nshm_unit = 255\n[dem]\npath = \"\"\n"
                                 "[backlog]\npath = \"/tmp/b.sqlite3\"\nmax_mb = 3\n"
                                 "[metrics]\ntextfile = \"/run/m.prom\"\n");
  ASSERT_TRUE(full) << full.error().report();
  EXPECT_EQ(full->baud, 250000u);
  EXPECT_EQ(full->log_level, "verbose");
  EXPECT_TRUE(full->ntp.enable_shm);
  EXPECT_EQ(full->ntp.shm_unit, 255);
  EXPECT_EQ(full->dem.path, "");
  EXPECT_EQ(full->backlog.path, "/tmp/b.sqlite3");
  EXPECT_EQ(full->backlog.max_mb, 3u);
  EXPECT_EQ(full->metrics.textfile, "/run/m.prom");
}

TEST(Config, ServerListAndStatusRow) {
  const auto plain = parse_config(kRequired);
  ASSERT_TRUE(plain);
  // Without `hosts` the list stays empty; it is not filled from the default host and port.
  EXPECT_TRUE(plain->database.hosts.empty());
  EXPECT_EQ(plain->database.status_id, 2u);
  EXPECT_EQ(plain->database.flush_ms, 200u);

  const auto fleet = parse_config(std::string(kRequired) +
                                  "[database]\nhosts = [\"db1\", \"db2:3307\", "
                                  "\"[fd00::3]:3306\"]\nstatus_id = 17\nflush_ms = 0\n");
  ASSERT_TRUE(fleet) << fleet.error().report();
  // Entries are kept as written: "db1" gets no default port here, and the IPv6 entry keeps its
  // brackets.
  EXPECT_EQ(fleet->database.hosts,
            (std::vector<std::string>{"db1", "db2:3307", "[fd00::3]:3306"}));
  // flush_ms may be 0, unlike status_id, whose 0 is refused in DecoderMessages.
  EXPECT_EQ(fleet->database.status_id, 17u);
  EXPECT_EQ(fleet->database.flush_ms, 0u);
}

TEST(Config, DecoderMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the last line of the reader's message
  };
  const std::string r = kRequired;
  // A value of the wrong TOML type gives "invalid type", while an integer that does not fit gives
  // "invalid value". Several numbers sit one step outside their range: 4294967296 for u32, 65536
  // for u16, 256 for u8 and 1001 for flush_ms. `hosts` excludes `host` and `port` each on its own,
  // so both pairs have a row.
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
      {"metrics textfile integer", r + "[metrics]\ntextfile = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"hosts and host", r + "[database]\nhost = \"a\"\nhosts = [\"b\"]\n",
       "`hosts` replaces `host` and `port`: give either `hosts` or `host`/`port`"},
      {"hosts and port", r + "[database]\nhosts = [\"b\"]\nport = 3307\n",
       "`hosts` replaces `host` and `port`: give either `hosts` or `host`/`port`"},
      {"hosts empty", r + "[database]\nhosts = []\n",
       "invalid length 0, expected at least one server"},
      {"hosts a string", r + "[database]\nhosts = \"db1\"\n",
       "invalid type: string \"db1\", expected a sequence of strings"},
      {"hosts entry integer", r + "[database]\nhosts = [\"db1\", 5]\n",
       "invalid type: integer `5`, expected a string"},
      {"hosts entry bad port", r + "[database]\nhosts = [\"db1:99999\"]\n",
       "invalid value: \"db1:99999\": the port is not a number from 1 to 65535"},
      {"status_id zero", r + "[database]\nstatus_id = 0\n",
       "invalid value: integer `0`, expected a Status row id from 1"},
      {"flush_ms over a second", r + "[database]\nflush_ms = 1001\n",
       "invalid value: integer `1001`, expected at most 1000 (ms)"},
      {"status_id negative", r + "[database]\nstatus_id = -2\n",
       "invalid value: integer `-2`, expected u64"},
      {"duplicate at root", r + "baud = 1\nbaud = 2\n", "duplicate key `baud` in document root"},
      {"duplicate in table", r + "[database]\nport = 1\nport = 2\n",
       "duplicate key `port` in table `database`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    const std::string& message = config.error().message();
    // An error with a position has several lines and the reason comes last. A missing root field
    // gives a single line: rfind then returns npos and the whole message is compared.
    const std::size_t last = message.rfind('\n');
    EXPECT_EQ(message.substr(last == std::string::npos ? 0 : last + 1), c.message);
  }
}

TEST(Config, PositionLayoutPutsCaretsUnderTheValue) {
  const auto config = parse_config(std::string(kRequired) + "baud = -1\n");
  ASSERT_FALSE(config);
  // In `baud = -1` the value starts at column 8 and is two characters wide, hence two carets.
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
  // rfind with position 0 matches at the very start or not at all, which makes this a prefix test.
  // The column and the text after it come from the TOML parser and are left open.
  EXPECT_EQ(syntax.error().message().rfind("TOML parse error at line 1, column ", 0), 0u);
}

TEST(Config, LoadErrorsNameThePath) {
  test::TempDir dir;
  const std::string missing = dir.file("missing.conf");
  // The chain runs from the outside in: entry 0 says what was being done and to which path, entry
  // 1 gives the cause.
  auto e = load_config(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(),
            (std::vector<std::string>{"could not read " + missing,
                                      "No such file or directory (os error 2)"}));

  const std::string latin1 = dir.file("latin1.conf");
  // The hex escape ends before the r, so the file holds the single byte 0xFC, which can't occur in
  // UTF-8. The temporary stream closes at the end of the statement, so the text is on disk before
  // load_config reads it.
  std::ofstream(latin1) << "gpsdevice = \"/dev/x\"\nPlaneID = \"Z\xfcrich\"\n";
  e = load_config(latin1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(), (std::vector<std::string>{"could not read " + latin1,
                                                          "stream did not contain valid UTF-8"}));

  // On Linux a directory can be opened for reading and fails only at the read, so a loader that
  // checked just the open would miss this.
  e = load_config(dir.path().string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain()[1], "Is a directory (os error 21)");

  const std::string bad = dir.file("bad.conf");
  // Valid TOML with a wrong type: the file was read, so the context must say "parse", not "read".
  std::ofstream(bad) << "gpsdevice = 1\n";
  e = load_config(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain()[0], "could not parse " + bad);
}

// Every run of three or more bytes of `secret` that `text` holds; the
// reader's own words may share a letter or two with any password.
std::vector<std::string> leaked_parts(std::string_view text, std::string_view secret) {
  std::vector<std::string> found;
  // A window of three bytes slides over the secret; "true" gives "tru" and "rue". Writing the
  // bound as at + 3 keeps a secret shorter than three bytes from wrapping the unsigned size, and
  // the result is then empty.
  for (std::size_t at = 0; at + 3 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 3)) != std::string_view::npos) {
      found.emplace_back(secret.substr(at, 3));
    }
  }
  return found;
}

struct SecretCase {
  const char* name;
  std::string secret;
  std::string password_lines;  // inside [database], after host
  std::string message;         // last line of the reader's message; empty: not checked
};

// Every form of error that can sit on the password's line.
std::vector<SecretCase> secret_cases() {
  // Rows with an expected message are type errors or a duplicate key, whose wording must name the
  // type without the value, unlike "integer `42`" elsewhere. The others break the TOML syntax, so
  // the last line is the parser's and is not compared. In the last row the value is split by a
  // line break; pieces on either side of the break are still searched for.
  return {
      {"unterminated string", "Kv9#tQ2zWm", "password = \"Kv9#tQ2zWm\n", ""},
      {"bare value", "Kv9tQ2zWm", "password = Kv9tQ2zWm\n", ""},
      {"integer", "98765432123", "password = 98765432123\n",
       "invalid type: integer, expected a string"},
      {"float", "3.14159265", "password = 3.14159265\n",
       "invalid type: floating point, expected a string"},
      {"boolean", "true", "password = true\n", "invalid type: boolean, expected a string"},
      {"array", "Kv9#tQ2zWm", "password = [\"Kv9#tQ2zWm\"]\n",
       "invalid type: sequence, expected a string"},
      {"duplicate key", "Kv9#tQ2zWm", "password = \"Kv9#tQ2zWm\"\npassword = \"Kv9#tQ2zWm\"\n",
       "duplicate key `password` in table `database`"},
      {"bad escape", "Kv9\\qtQ2zWm", "password = \"Kv9\\qtQ2zWm\"\n", ""},
      {"missing equals", "Kv9#tQ2zWm", "password \"Kv9#tQ2zWm\"\n", ""},
      {"quoted key", "Kv9\\qtQ2zWm", "\"password\" = \"Kv9\\qtQ2zWm\"\n", ""},
      {"bad escape in a multi-line string", "Kv9tQ2zWm\\qXy7",
       "password = \"\"\"\nKv9tQ2zWm\\qXy7\n\"\"\"\n", ""},
      {"unterminated multi-line string", "Kv9tQ2zWm", "password = \"\"\"Kv9\ntQ2zWm\n", ""},
  };
}

TEST(ConfigSecret, NoErrorOnThePasswordLineShowsThePassword) {
  for (const SecretCase& c : secret_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string(kRequired) + "[database]\nhost = \"db\"\n" + c.password_lines + "port = 1\n";
    const auto config = parse_config(text);
    ASSERT_FALSE(config);
    // The search covers the full report, not just the message, so a value that slipped into
    // another part of it would be found too.
    const std::string report = config.error().report();
    // Comparing with an empty vector makes a failure print the pieces that were found.
    EXPECT_EQ(leaked_parts(report, c.secret), std::vector<std::string>{}) << report;
    // The reader still says where: line 5 holds the (first) password key.
    EXPECT_NE(report.find("TOML parse error at line "), std::string::npos) << report;
    EXPECT_NE(report.find("***"), std::string::npos) << report;
    if (!c.message.empty()) {
      // The report ends in a newline. Searching back from the character before it finds the break
      // in front of the last line.
      EXPECT_EQ(report.substr(report.rfind('\n', report.size() - 2) + 1), c.message + "\n");
    }
  }
  // The same value on another key is quoted as it stands.
  const auto other = parse_config(std::string(kRequired) + "[database]\nuser = 98765432123\n");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("4 | user = 98765432123"), std::string::npos);
}

// Random passwords in random forms, most of them broken: whatever the reader
// makes of them, no run of five of the password's bytes reaches the report.
TEST(ConfigSecret, RandomBrokenPasswordLinesNeverShowThePassword) {
  // TERVALD_TEST_SEED repeats a run.
  const char* given = std::getenv("TERVALD_TEST_SEED");
  // The seed is printed and also traced, so a failing run can be repeated through the environment
  // variable. Text that is not a number makes stoul throw and fails the test.
  const auto seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::cout << "seed " << seed << "\n";
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t n) {
    // Both ends are inclusive, so this yields an index from 0 to n - 1; n must be at least 1, or n
    // - 1 wraps.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // Holds quotes, backslash, tab, # and brackets, so a password can end its own string, start an
  // escape or open a comment.
  const std::string chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$%&()*+,-./:;<=>?@[]^_{|}~ #'\"\\\t";
  const std::string keys[] = {"password", "\"password\"", "'password'", "database.password"};
  // fmt patterns in which {0} stands for the password and doubled braces come out as single ones,
  // here for an inline table. Some lack the closing quotes on purpose.
  const char* forms[] = {"\"{0}\"",         "\"{0}",       "'{0}'",      "'{0}",
                         "{0}",             "\"\"\"{0}\"\"\"", "\"\"\"\n{0}\n", "'''{0}'''",
                         "[\"{0}\"]",       "{{ x = \"{0}\" }}", "\"{0}\" \"{0}\""};
  // Counts the inputs that gave an error. Without the check at the end, the loop would pass even
  // if nearly every text parsed and hardly a report was searched.
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string secret;
    for (int k = 0; k < 12; ++k) secret += chars[pick(chars.size())];
    const std::string& key = keys[pick(std::size(keys))];
    // The dotted key already names its table and belongs in the root. Under [database] it would
    // mean database.database.password, an unknown key that is ignored, and no password would be
    // read.
    const bool in_table = key.find('.') == std::string::npos;
    // The pattern is chosen at run time, so fmt::runtime is needed in place of the compile-time
    // check. Braces inside the password do no harm, since arguments are not parsed as patterns.
    const std::string line =
        key + " = " + fmt::format(fmt::runtime(forms[pick(std::size(forms))]), secret);
    const std::string text =
        std::string(kRequired) + (in_table ? "[database]\n" : "") + line + "\nport = 1\n";
    const auto config = parse_config(text);
    if (config) continue;
    ++failures;
    const std::string report = config.error().report();
    // Twelve characters give eight windows of five. Shorter runs of random characters could turn
    // up in the reader's own words by chance.
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      ASSERT_EQ(report.find(secret.substr(at, 5)), std::string::npos)
          << "password " << secret << " in\n" << text << "\n" << report;
    }
  }
  // Most of the forms are broken: the test looks at many reports.
  EXPECT_GT(failures, 1000);
}

TEST(ConfigSecret, PasswordKeyInEveryFormIsMaskedOnItsLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;  // the line as the report shows it
  };
  const std::string r = kRequired;
  // The value is an integer in every row, so each text parses as TOML and then fails on the type,
  // which makes the report quote that line.
  const Case cases[] = {
      {"table", r + "[database]\npassword = 42\n", "4 | password = ***"},
      {"dotted", r + "database.password = 42\n", "3 | database.password = ***"},
      {"inline table", r + "database = { host = \"h\", password = 42 }\n",
       "3 | database = { host = \"h\", password = ***"},
      {"spaced dotted key", r + "database . \"password\"=42\n", "3 | database . \"password\"= ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    // The added newline proves that the mask runs to the end of the line: in the inline table the
    // closing brace is hidden as well. In the last row the source has no space after the equals
    // sign, yet the mask is set off by one.
    EXPECT_NE(config.error().message().find(c.quoted + "\n"), std::string::npos)
        << config.error().message();
    // Looks at the whole message, because the reason line would otherwise quote the integer too.
    EXPECT_EQ(config.error().message().find("42"), std::string::npos);
  }
}

TEST(ConfigLimits, DeepKeysAreRefusedBeforeTheReader) {
  // Builds a key of the given number of parts: dotted(3) is "a.a.a".
  auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  // Keys of 64 parts are fine, in every form.
  for (const std::string& text :
       {std::string(kRequired) + dotted(64) + " = 1\n", std::string(kRequired) + "[" + dotted(64) + "]\n",
        std::string(kRequired) + "x = { " + dotted(64) + " = 1 }\n",
        std::string(kRequired) + "s = \"" + dotted(100000) + "\"\n",
        std::string(kRequired) + "# " + dotted(100000) + "\n"}) {
    // The last two texts hold 100000 dotted parts inside a string and a comment, which must not
    // count as a key. The output is cut to 80 characters because those texts are huge.
    EXPECT_TRUE(parse_config(text)) << text.substr(0, 80);
  }
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string tail = "\ndotted key or table header with more than 64 parts";
  // The column is where the key itself begins, after any bracket or brace: 2 behind "[", 4 behind
  // "[[ " and 7 behind "x = { ". The last three texts lack the required keys but still get this
  // message, so the depth check comes before the check for missing fields.
  const Case cases[] = {
      {"dotted key", std::string(kRequired) + dotted(65) + " = 1\n",
       "TOML parse error at line 3, column 1" + tail},
      {"table header", "[" + dotted(50000) + "]\n", "TOML parse error at line 1, column 2" + tail},
      {"array of tables", "\n[[ " + dotted(50000) + " ]]\n",
       "TOML parse error at line 2, column 4" + tail},
      {"inline table", "x = { " + dotted(50000) + " = 1 }\n",
       "TOML parse error at line 1, column 7" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
  }
  // One part in double quotes and 70 in single quotes make 71, over the limit of 64, so quoted
  // parts count like bare ones.
  std::string quoted = "\"a\"";
  for (int i = 0; i < 70; ++i) quoted += ".'b'";
  EXPECT_EQ(parse_config(quoted + " = 1\n").error().message(),
            "TOML parse error at line 1, column 1" + tail);
}

TEST(ConfigLimits, FileOverOneMebibyteIsNotRead) {
  test::TempDir dir;
  const std::string path = dir.file("big.conf");
  std::string text = kRequired;
  // The 3 stands for "# " and the final newline, so the comment fills the file to exactly the
  // limit, which is still accepted.
  text += "# " + std::string(kMaxConfigBytes - text.size() - 3, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxConfigBytes);
  std::ofstream(path) << text;
  EXPECT_TRUE(load_config(path));
  // One byte more, and still a valid comment, so that size alone can be the reason for the
  // refusal.
  std::ofstream(path, std::ios::app) << "#";
  const auto e = load_config(path);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(),
            (std::vector<std::string>{"could not read " + path, "file is larger than 1 MiB"}));
  // A device that never ends is refused the same way.
  const auto zero = load_config("/dev/zero");
  // The device reports a size of 0, so a check of the size up front would let it through; the
  // limit has to hold while reading.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().chain()[1], "file is larger than 1 MiB");
}

}  // namespace
}  // namespace tervald
