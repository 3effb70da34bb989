// Helpers for running the built daemon against the test database.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/database_config.h"
#include "support/daemon_config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tervald::test {

// Writes a configuration file for `db` into `dir`; returns its path.
inline std::string write_config(const TempDir& dir, const db::DatabaseConfig& db,
                                const ConfigOptions& options) {
  return write_config(dir.file("tervald.conf"), db, options);
}

// argv for the daemon with `args` after the binary.
std::vector<std::string> daemon_argv(std::vector<std::string> args);

// Environment for predictable output: no colour codes, UTC time stamps.
std::map<std::string, std::string> daemon_env();

// Log lines of `out` (without time stamps): "LEVEL message".
std::vector<std::string> log_messages(const std::string& out);
// Lines whose message starts with `prefix`.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix);
// Milliseconds of the day of the line's time stamp (UTC), or -1.
long stamp_ms(const std::string& line);

// The NTP shared-memory record as a reader sees it.
struct ShmSample {
  std::int32_t mode, count;
  std::int64_t clock_sec;
  std::int32_t clock_usec;
  std::int64_t receive_sec;
  std::int32_t receive_usec, leap, precision, nsamples, valid;
  std::uint32_t clock_nsec, receive_nsec;
};
// Reads the segment of `unit`; false when it does not exist.
bool read_shm(int unit, ShmSample& out);
// Removes the segment of `unit` if it exists.
void remove_shm(int unit);

}  // namespace tervald::test
