// Start-up of the built daemon with configurations it cannot honour, and the
// places the database password must never reach.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "daemon_run.h"
#include "support/test_database.h"

namespace tervald::test {
namespace {

// Nothing listens on port 1: a daemon that got as far as the database would
// fail there, with another report.
db::DatabaseConfig unreachable_database(std::string password = "Kv9+tQ2zWm") {
  db::DatabaseConfig config;
  config.port = 1;
  config.password = std::move(password);
  return config;
}

std::string dotted(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

TEST(StartupChecks, WhatTheDaemonCannotHonourEndsTheStartBeforeTheDatabase) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string plane_id = "D-TEST";
    std::string gpsdevice = "/dev/null";
    std::string extra;               // appended to the file
    std::vector<std::string> args;   // after -c FILE
    std::string cause;               // the innermost message
  };
  const std::string long_sim = dir.file(std::string(200, 's'));
  const Case cases[] = {
      {"PlaneID empty", "", "/dev/null", "", {}, "PlaneID must have 1 to 10 characters, not 0"},
      {"PlaneID of 11", "D-ABCDEFGHI", "/dev/null", "", {},
       "PlaneID must have 1 to 10 characters, not 11"},
      {"PlaneID of 256", std::string(256, 'P'), "/dev/null", "", {},
       "PlaneID must have 1 to 10 characters, not 256"},
      {"device name too long for the status row", "D-TEST", "/dev/" + std::string(182, 'x'), "", {},
       "device name /dev/" + std::string(182, 'x') + " has 187 characters, the status row has room for 186"},
      {"--sim path too long for the status row", "D-TEST", "/dev/null", "", {"--sim", long_sim},
       fmt::format("device name {} has {} characters, the status row has room for 186", long_sim,
                   long_sim.size())},
      {"dotted key of 50,000 parts", "D-TEST", "/dev/null", dotted(50000) + " = 1\n", {},
       "TOML parse error at line {line}, column 1\n"
       "dotted key or table header with more than 64 parts"},
      {"table header of 50,000 parts", "D-TEST", "/dev/null", "[" + dotted(50000) + "]\n", {},
       "TOML parse error at line {line}, column 2\n"
       "dotted key or table header with more than 64 parts"},
      {"file over 1 MiB", "D-TEST", "/dev/null", "#" + std::string(1 << 20, ' ') + "\n", {},
       "file is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigOptions options;
    options.plane_id = c.plane_id;
    options.gpsdevice = c.gpsdevice;
    const std::string conf = write_config(dir, unreachable_database(), options);
    const std::string written = read_file(conf);
    const auto line = std::count(written.begin(), written.end(), '\n') + 1;
    std::ofstream(conf, std::ios::app) << c.extra;
    std::vector<std::string> args = {"-c", conf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(daemon_argv(args), daemon_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: failed to load config: " + conf + "\n\nCaused by:\n", 0), 0u) << r.err;
    // The report indents a multi-line cause.
    std::string cause = c.cause;
    if (const auto at = cause.find("{line}"); at != std::string::npos) {
      cause.replace(at, 6, std::to_string(line));
    }
    for (std::size_t at = cause.find('\n'); at != std::string::npos; at = cause.find('\n', at + 1)) {
      cause.insert(at + 1, "       ");
    }
    EXPECT_NE(r.err.find(cause + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MariaDB"), std::string::npos) << r.err;
  }
  // The limits themselves are accepted: the run gets as far as the database
  // (which --createtables needs).
  ConfigOptions at_limits;
  at_limits.plane_id = "ÄBCDEFGHIJ";  // ten characters, eleven bytes
  at_limits.gpsdevice = "/dev/" + std::string(177, 'x');
  const std::string conf = write_config(dir, unreachable_database(), at_limits);
  std::ofstream(conf, std::ios::app) << dotted(64) << " = 1\n";
  const ProcessResult r = run_process(daemon_argv({"-c", conf, "--createtables"}), daemon_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: failed to connect to MariaDB", 0), 0u) << r.err;
}

// A database the daemon could not write as it runs ends the start with the
// reason: a fix_key column too narrow for the keys, a privilege the writes
// need and lack. What a role grants counts like a grant of the user's own.
TEST(StartupChecks, ADatabaseTheDaemonCannotWriteEndsTheStart) {
  ScratchDatabase db;
  TempDir dir;
  SqlClient& sql = db.sql();
  const std::string user = fmt::format("writer_{}", getpid());
  const std::string role = fmt::format("track_role_{}", getpid());
  const std::string password = "Wr1ter-Pw-58";
  const std::string schema = fmt::format("`{}`", db.name());
  struct Case {
    const char* name;
    std::vector<std::string> grants;  // besides CREATE and SELECT on the database
    const char* alter;                // applied to TrackHistory, or empty
    std::string error;                // the report's first lines; empty: passes the database
  };
  const Case cases[] = {
      {"fix_key INT",
       {"INSERT, UPDATE ON " + schema + ".*"},
       "MODIFY fix_key INT",
       "Error: failed to migrate TrackHistory table\n\nCaused by:\n    TrackHistory columns have "
       "types the insert cannot store: fix_key int(11) (needs bigint unsigned)\n"},
      {"no INSERT on TrackHistory",
       {"INSERT, UPDATE ON " + schema + ".Status"},
       "",
       "Error: the database user lacks a privilege the daemon needs\n\nCaused by:\n    INSERT "
       "command denied to user '" +
           user + "'@'"},
      {"no UPDATE on Status",
       {"INSERT ON " + schema + ".*"},
       "",
       "Error: the database user lacks a privilege the daemon needs\n\nCaused by:\n    UPDATE "
       "command denied to user '" +
           user + "'@'"},
      {"INSERT and UPDATE through a default role", {"role"}, "", ""},
  };
  sql.query(fmt::format("DROP ROLE IF EXISTS {}", role));
  sql.query(fmt::format("CREATE ROLE {}", role));
  sql.query(fmt::format("GRANT INSERT, UPDATE ON {}.* TO {}", schema, role));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables as an earlier run made them (a grant on a table needs it).
    sql.query("DROP TABLE IF EXISTS TrackHistory, Status");
    db::DatabaseConfig config = db.config();
    const ProcessResult made = run_process(
        daemon_argv({"-c", write_config(dir, config, {}), "--createtables"}), daemon_env());
    ASSERT_EQ(made.status, 0) << made.err;
    if (*c.alter != '\0') sql.query(fmt::format("ALTER TABLE TrackHistory {}", c.alter));
    sql.query(fmt::format("DROP USER IF EXISTS '{}'@'%'", user));
    sql.query(fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY {}", user, sql.quote(password)));
    sql.query(fmt::format("GRANT CREATE, SELECT ON {}.* TO '{}'@'%'", schema, user));
    for (const std::string& grant : c.grants) {
      if (grant == "role") {
        sql.query(fmt::format("GRANT {} TO '{}'@'%'", role, user));
        sql.query(fmt::format("SET DEFAULT ROLE {} FOR '{}'@'%'", role, user));
      } else {
        sql.query(fmt::format("GRANT {} TO '{}'@'%'", grant, user));
      }
    }
    config.user = user;
    config.password = password;
    ConfigOptions options;
    options.gpsdevice = "/nonexistent/ttyACM9";
    const ProcessResult r =
        run_process(daemon_argv({"-c", write_config(dir, config, options)}), daemon_env());
    EXPECT_EQ(r.status, 1);
    if (c.error.empty()) {
      EXPECT_EQ(r.err.rfind("Error: failed to open /nonexistent/ttyACM9\n", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
      EXPECT_TRUE(lines_starting(r.out, "opening").empty()) << r.out;
    }
  }
  sql.query(fmt::format("DROP USER IF EXISTS '{}'@'%'", user));
  sql.query(fmt::format("DROP ROLE IF EXISTS {}", role));
}

// Every run of three or more bytes of `secret` found in `text`.
std::vector<std::string> leaked_parts(const std::string& text, const std::string& secret) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at + 3 <= secret.size(); ++at) {
    if (text.find(secret.substr(at, 3)) != std::string::npos) found.push_back(secret.substr(at, 3));
  }
  return found;
}

TEST(StartupChecks, PasswordIsInNoReportAndNoLogLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string secret;
    std::string line;  // the password line as written
  };
  const Case cases[] = {
      {"unterminated string", "Kv9#tQ2zWm", "password = \"Kv9#tQ2zWm"},
      {"bare value", "Kv9tQ2zWm", "password = Kv9tQ2zWm"},
      {"integer", "98765432123", "password = 98765432123"},
      {"duplicate key", "Kv9#tQ2zWm", "password = \"Kv9#tQ2zWm\"\npassword = \"Kv9#tQ2zWm\""},
      {"bad escape", "Kv9\\qtQ2zWm", "password = \"Kv9\\qtQ2zWm\""},
      {"wrong type", "Kv9#tQ2zWm", "password = [\"Kv9#tQ2zWm\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = dir.file("bad.conf");
    std::ofstream(conf) << "gpsdevice = \"/dev/null\"\nPlaneID = \"D-TEST\"\n[database]\nport = 1\n"
                        << c.line << "\n";
    const ProcessResult r = run_process(daemon_argv({"-c", conf}), daemon_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(" | password = ***\n"), std::string::npos) << r.err;
    EXPECT_EQ(leaked_parts(r.err, c.secret), std::vector<std::string>{}) << r.err;
  }

  // A file every user can read is worth a warning; the run's own failure
  // (no database) names the server, never the password.
  const std::string secret = "Kv9+tQ2zWm";
  const std::string conf = write_config(dir, unreachable_database(secret), {});
  const ProcessResult quiet = run_process(daemon_argv({"-c", conf, "-l", "trace"}), daemon_env());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_TRUE(lines_starting(quiet.out, "config file").empty()) << quiet.out;
  std::filesystem::permissions(conf, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const ProcessResult open = run_process(daemon_argv({"-c", conf, "-l", "trace"}), daemon_env());
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(lines_starting(open.out, "config file " + conf +
                                         " can be read by every user, and it holds the database password")
                .size(),
            1u)
      << open.out;
  EXPECT_EQ(leaked_parts(open.out + open.err, secret), std::vector<std::string>{});
}

}  // namespace
}  // namespace tervald::test
