/*
 * Gives tests access to MariaDB servers and reports trouble as test failures. read_server_env()
 * turns a server's env file into settings, which SqlClient uses to connect and ScratchDatabase
 * uses to create and later drop a database with a name of its own. PrivateDbServer runs the server
 * script and reads the same kind of file after each start. Functions returning Result leave the
 * failure to their caller; the others record it with ADD_FAILURE, which does not end the test, so
 * callers go on with an empty or false answer.
 */
#include "support/test_database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <map>

#include "support/process.h"

#ifndef TERVALD_TEST_DB_DIR
#error "TERVALD_TEST_DB_DIR must name the shared test server's directory"
#endif

namespace tervald::test {

namespace {

const char* const kServerScript = TERVALD_SOURCE_DIR "/scripts/mariadb-server";

MYSQL* open_client(const db::DatabaseConfig& config, std::string* error) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) {
    *error = "mysql_init failed";
    return nullptr;
  }
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned timeout_s = 10;
  // Without this the client library takes the Unix socket when the host is "localhost", and the
  // port would be ignored.
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A null name connects without selecting a database.
  const char* database = config.database.empty() ? nullptr : config.database.c_str();
  if (mysql_real_connect(mysql, config.host.c_str(), config.user.c_str(), config.password.c_str(),
                         database, config.port, nullptr, 0) == nullptr) {
    *error = mysql_error(mysql);
    // The message had to be copied before this, since mysql_error points into the handle.
    mysql_close(mysql);
    return nullptr;
  }
  return mysql;
}

}  // namespace

db::DatabaseConfig DbServerEnv::config() const {
  db::DatabaseConfig c;
  c.host = host;
  c.port = port;
  c.user = user;
  c.password = password;
  c.database = database;
  return c;
}

Result<DbServerEnv> read_server_env(const std::string& dir) {
  const std::string path = dir + "/env";
  std::ifstream in(path);
  if (!in) return Error(fmt::format("could not read {}", path));
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them: K=a=b gives "a=b". Lines
    // without one are skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // With every key checked here, the operator[] lookups below cannot insert missing entries. A key
  // with an empty value passes.
  for (const char* key : {"TERVALD_DB_HOST", "TERVALD_DB_PORT", "TERVALD_DB_SOCKET",
                          "TERVALD_DB_USER", "TERVALD_DB_PASSWORD", "TERVALD_DB_NAME"}) {
    if (values.count(key) == 0) return Error(fmt::format("{} lacks {}", path, key));
  }
  DbServerEnv env;
  env.host = values["TERVALD_DB_HOST"];
  const std::string& port = values["TERVALD_DB_PORT"];
  // An empty value fails here, and so does 70000, which does not fit the 16-bit port.
  if (std::from_chars(port.data(), port.data() + port.size(), env.port).ec != std::errc{}) {
    return Error(fmt::format("{} has a bad port", path));
  }
  env.socket = values["TERVALD_DB_SOCKET"];
  env.user = values["TERVALD_DB_USER"];
  env.password = values["TERVALD_DB_PASSWORD"];
  env.database = values["TERVALD_DB_NAME"];
  return env;
}

DbServerEnv shared_test_server() {
  Result<DbServerEnv> env = read_server_env(TERVALD_TEST_DB_DIR);
  if (!env) {
    ADD_FAILURE() << env.error().message()
                  << ": the shared test server is not running (run the test through ctest, which "
                     "starts it as the fixture \"mariadb\")";
    return {};
  }
  return *env;
}

SqlClient::SqlClient(const db::DatabaseConfig& config) {
  std::string error;
  mysql_ = open_client(config, &error);
  if (mysql_ == nullptr) ADD_FAILURE() << "SqlClient could not connect: " << error;
}

SqlClient::~SqlClient() {
  if (mysql_ != nullptr) mysql_close(mysql_);
}

Result<SqlRows> SqlClient::try_query(std::string_view sql) {
  if (mysql_ == nullptr) return Error("not connected");
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return Error(fmt::format("{} (error {})", mysql_error(mysql_), mysql_errno(mysql_)));
  }
  SqlRows rows;
  // Fetches the whole result to the client, which leaves the connection free for the next
  // statement.
  MYSQL_RES* result = mysql_store_result(mysql_);
  if (result == nullptr) {
    // A null result is normal for a statement without columns, such as an INSERT; a nonzero field
    // count means that rows were due and reading them failed.
    if (mysql_field_count(mysql_) != 0) return Error(mysql_error(mysql_));
    return rows;
  }
  const unsigned columns = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The lengths belong to the row just fetched. They let a value with zero bytes inside come
    // through whole.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    SqlRow& out = rows.emplace_back();
    for (unsigned i = 0; i < columns; ++i) {
      if (row[i] == nullptr) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  mysql_free_result(result);
  return rows;
}

SqlRows SqlClient::query(std::string_view sql) {
  Result<SqlRows> rows = try_query(sql);
  if (!rows) {
    ADD_FAILURE() << "query failed: " << rows.error().message() << "\n  " << sql;
    return {};
  }
  return *rows;
}

std::optional<std::string> SqlClient::value(std::string_view sql) {
  const SqlRows rows = query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << "expected one value from: " << sql;
    return std::string();
  }
  return rows[0][0];
}

std::string SqlClient::quote(std::string_view text) {
  // Escaping can double every byte and adds a terminating zero. For "it's" the buffer has 9 bytes,
  // and 5 are kept after the escape.
  std::string out(text.size() * 2 + 1, '\0');
  if (mysql_ == nullptr) return "''";
  const unsigned long n = mysql_real_escape_string(mysql_, out.data(), text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

ScratchDatabase::ScratchDatabase() : ScratchDatabase(shared_test_server()) {}

ScratchDatabase::ScratchDatabase(const DbServerEnv& server) : server_(server) {
  static std::atomic<unsigned> counter{0};
  config_ = server_.config();
  // The process id separates test processes running at the same time, and the counter separates
  // databases within one process, as in scratch_4711_0 and scratch_4711_1.
  config_.database = fmt::format("scratch_{}_{}", getpid(), counter++);
  // Connects to the server's own database, as the scratch one does not exist yet; client_ can only
  // follow after the CREATE.
  admin_ = std::make_unique<SqlClient>(server_.config());
  // Process ids come round again, so a run that was killed may have left a database of this name.
  admin_->query(fmt::format("DROP DATABASE IF EXISTS `{}`", config_.database));
  admin_->query(fmt::format("CREATE DATABASE `{}`", config_.database));
  client_ = std::make_unique<SqlClient>(config_);
}

ScratchDatabase::~ScratchDatabase() {
  client_.reset();
  // Uses try_query and drops its result, so a failed clean-up does not fail the test.
  if (admin_->ok()) (void)admin_->try_query(fmt::format("DROP DATABASE IF EXISTS `{}`", name()));
}

PrivateDbServer::PrivateDbServer(std::string dir) : dir_(std::move(dir)) {}

PrivateDbServer::~PrivateDbServer() {
  if (running_) stop();
}

bool PrivateDbServer::start() {
  const ProcessResult r =
      run_process({kServerScript, "start", dir_}, {}, std::chrono::seconds(120));
  if (r.status != 0) {
    ADD_FAILURE() << "mariadb-server start " << dir_ << " failed (" << r.status << "): " << r.err;
    return false;
  }
  // Set before the env file is read, so the destructor still stops a server that started but whose
  // settings could not be read.
  running_ = true;
  Result<DbServerEnv> env = read_server_env(dir_);
  if (!env) {
    ADD_FAILURE() << env.error().message();
    return false;
  }
  env_ = *env;
  return true;
}

bool PrivateDbServer::stop() {
  const ProcessResult r = run_process({kServerScript, "stop", dir_}, {}, std::chrono::seconds(120));
  // Cleared even when the script fails, so the destructor does not try a second time.
  running_ = false;
  if (r.status != 0) {
    ADD_FAILURE() << "mariadb-server stop " << dir_ << " failed (" << r.status << "): " << r.err;
    return false;
  }
  return true;
}

long count_rows(SqlClient& sql, const std::string& where) {
  const auto v = sql.value("SELECT COUNT(*) FROM TrackHistory WHERE " + where);
  return v ? std::stol(*v) : -1;
}

}  // namespace tervald::test
