// Database helpers for tests: the shared test server that the CTest fixture
// "mariadb" starts, fresh scratch databases on it, a raw SQL client to set up
// and read back rows, and private servers for tests that stop and restart one.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database_config.h"

namespace tervald::test {

// A server as scripts/mariadb-server describes it in DIR/env.
struct DbServerEnv {
  std::string host;
  std::uint16_t port = 0;
  std::string socket;
  std::string user;
  std::string password;
  std::string database;

  db::DatabaseConfig config() const;
};

// Reads DIR/env. Fails when the file is missing or lacks a key.
Result<DbServerEnv> read_server_env(const std::string& dir);

// The shared test server (TERVALD_TEST_DB_DIR). Records a test failure when it
// is not running, with a hint to run the test through CTest.
DbServerEnv shared_test_server();

using SqlRow = std::vector<std::optional<std::string>>;  // NULL is nullopt
using SqlRows = std::vector<SqlRow>;

// A plain Connector/C text-protocol client over TCP, utf8mb4.
class SqlClient {
 public:
  // Connects; records a test failure when that fails (ok() is then false).
  explicit SqlClient(const db::DatabaseConfig& config);
  ~SqlClient();
  SqlClient(const SqlClient&) = delete;
  SqlClient& operator=(const SqlClient&) = delete;

  bool ok() const { return mysql_ != nullptr; }
  // Runs `sql` and returns its rows (none for a statement without result).
  Result<SqlRows> try_query(std::string_view sql);
  // As try_query, recording a test failure on error.
  SqlRows query(std::string_view sql);
  // The single value of a one-row, one-column result ("" on failure).
  std::optional<std::string> value(std::string_view sql);
  // Quotes `text` as an SQL string literal for this connection.
  std::string quote(std::string_view text);

 private:
  MYSQL* mysql_ = nullptr;
};

// Rows of TrackHistory matching `where`; -1 when the query fails.
long count_rows(SqlClient& sql, const std::string& where = "1");

// A database of its own on the shared test server, so that tests running in
// parallel never see each other's rows. Dropped when the owner ends.
class ScratchDatabase {
 public:
  ScratchDatabase();
  explicit ScratchDatabase(const DbServerEnv& server);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return config_.database; }
  const DbServerEnv& server() const { return server_; }
  // The server's settings with this database selected.
  const db::DatabaseConfig& config() const { return config_; }
  // A raw client with this database selected.
  SqlClient& sql() { return *client_; }

 private:
  DbServerEnv server_;
  db::DatabaseConfig config_;
  std::unique_ptr<SqlClient> admin_;   // on the server's own database
  std::unique_ptr<SqlClient> client_;  // on the scratch database
};

// A server of its own in `dir` (scripts/mariadb-server), for tests that stop
// and restart it. Stopped when the owner ends; `dir` is left to its owner.
class PrivateDbServer {
 public:
  explicit PrivateDbServer(std::string dir);
  ~PrivateDbServer();
  PrivateDbServer(const PrivateDbServer&) = delete;
  PrivateDbServer& operator=(const PrivateDbServer&) = delete;

  // Start and stop through the script; false (and a test failure) when it fails.
  bool start();
  bool stop();
  // Settings from DIR/env, valid after the first start().
  const DbServerEnv& env() const { return env_; }

 private:
  std::string dir_;
  DbServerEnv env_;
  bool running_ = false;
};

}  // namespace tervald::test
