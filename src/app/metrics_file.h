// Metrics in the Prometheus text format, rewritten whole every 10 s into a
// file that the node exporter's textfile collector (or any scraper of such
// files) reads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gps/fix_check.h"

namespace tervald {

// One reading of everything the file reports.
struct MetricsSnapshot {
  std::string version;
  std::uint64_t ubx_fixes = 0;   // handed to the writer, from NAV-PVT
  std::uint64_t nmea_fixes = 0;  // from GGA
  std::array<std::uint64_t, gps::kFixFaults> rejected{};  // impossible values, by FixFault
  std::uint64_t stored_ubx = 0;                           // taken by the database
  std::uint64_t stored_nmea = 0;
  std::uint64_t refused = 0;     // refused by the server, not stored
  std::uint64_t retries = 0;     // writes sent again after a cluster refusal
  std::uint64_t failovers = 0;   // moves to another server of the list
  std::uint64_t backlog_fixes = 0;
  std::uint64_t backlog_bytes = 0;
  double backlog_oldest_unix_s = 0;  // 0: backlog empty
  bool database_up = false;
  bool receiver_up = false;
  std::string mode;       // "ubx", "nmea", "replay"
  double nav_pvt_hz = 0;  // 0: not measured
  std::uint32_t last_fix_sats = 0;
  std::uint32_t last_fix_type = 0;
  double last_fix_unix_s = 0;  // 0: none yet
  std::uint64_t ntp_samples = 0;
  std::uint64_t receiver_setups = 0;
  std::uint64_t terrain_tiles = 0;
  std::uint64_t terrain_tiles_missing = 0;
  // Capture-to-commit time of stored fixes: upper bounds in seconds with the
  // fixes at or under each, then all of them and their sum.
  std::vector<std::pair<double, std::uint64_t>> latency_buckets;
  std::uint64_t latency_count = 0;
  double latency_sum_s = 0;
};

// The file's text: HELP and TYPE lines and one sample per series. Pure.
std::string metrics_text(const MetricsSnapshot& m);

// Replaces `path` by `text` so that a reader sees the old file or the new
// one, never a part: a temporary file beside it, then a rename.
Result<void> replace_file(const std::string& path, std::string_view text);

// Writes the file at start, every `every` and at the stop, on a thread of
// its own. A failed write is one WARN until a write succeeds again.
class MetricsFile {
 public:
  MetricsFile(std::string path, std::function<MetricsSnapshot()> read,
              std::chrono::milliseconds every = std::chrono::seconds(10));
  // stop(), when not called before.
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Ends the thread after a last write. Idempotent.
  void stop();

 private:
  void write();

  std::string path_;
  std::function<MetricsSnapshot()> read_;
  std::chrono::milliseconds every_;
  bool failing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tervald
