// The configuration file: records, defaults and the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "db/backlog/backlog_config.h"
#include "db/database_config.h"

namespace tervald {

// Where both programs look for the file when no --config names one.
inline constexpr const char* kDefaultConfigPath = "/etc/tervald.conf";

struct NtpConfig {
  bool enable_shm = false;
  std::uint8_t shm_unit = 0;
};

struct DemConfig {
  std::string path = "/usr/share/srtm3/";
};

struct MetricsConfig {
  // The Prometheus text file rewritten every 10 s; empty: none.
  std::string textfile;
};

struct Config {
  std::string gpsdevice;  // required
  std::string PlaneID;    // required  NOLINT(readability-identifier-naming): the key's own name
  std::uint32_t baud = 115200;
  std::string log_level = "info";
  db::DatabaseConfig database;
  NtpConfig ntp;
  DemConfig dem;
  db::BacklogConfig backlog;
  MetricsConfig metrics;
};

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Reads and decodes the TOML file at `path`. Errors: "could not read {path}"
// over the system's error (or "file is larger than 1 MiB"), or "could not
// parse {path}" over the reader's message (multi-line, with the position,
// when the reader knows it). No message holds any byte of the password: its
// line is quoted with "***" in its place.
Result<Config> load_config(const std::string& path);

// Decodes TOML text (the second half of load_config); errors are the reader's
// message alone.
Result<Config> parse_config(std::string_view text);

}  // namespace tervald
