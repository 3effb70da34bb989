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
#include "support/process.h"
#include "support/temp_dir.h"

namespace tervald::test {

struct ConfigOptions {
  std::string gpsdevice = "/dev/null";
  std::string plane_id = "D-TEST";
  std::uint32_t baud = 115200;
  std::string log_level = "info";
  std::string dem_path = "/nonexistent-dem/";
  bool enable_shm = false;
  int shm_unit = 3;
  std::string extra;  // appended as is
};

// Writes a configuration file for `db` into `dir`; returns its path.
std::string write_config(const TempDir& dir, const db::DatabaseConfig& db,
                         const ConfigOptions& options);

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
