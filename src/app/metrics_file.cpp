/*
 * Turns one snapshot of the daemon's counters and gauges into text and puts it in place of the
 * metrics file, over and over. Each write calls the reader given to the constructor, formats the
 * result with metrics_text() and hands the text to replace_file(). The constructor does the first
 * write on its caller's thread, the worker does the periodic ones, and stop() does the last after
 * joining the worker. Writes therefore do not overlap, and only the stop flag needs the mutex.
 */
#include "app/metrics_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace tervald {

namespace {

// A label value as the text format wants it: backslash, quote and newline escaped.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // The newline becomes two characters, a backslash and an n, because a raw one would end the
    // sample line early. A value of a"b comes out as a\"b.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Opens a metric family, so it has to be called before the samples of that name. The help text
// goes in unescaped: keep backslashes and newlines out of it. Braces in it are harmless, as it is
// an argument and not the format string.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The doubled braces in the format are literal ones, so labels arrive without them: name x, labels
// kind="ubx" and value 5 give x{kind="ubx"} 5. Label values must already be escaped by the caller.
void sample(std::string& out, std::string_view name, double value, std::string_view labels = {}) {
  out += labels.empty() ? fmt::format("{} {}\n", name, value)
                        : fmt::format("{}{{{}}} {}\n", name, labels, value);
}

// Keeps counters in integer form instead of passing them through double, which is exact only up to
// 2^53. With both overloads present, a bool or a 32-bit value is ambiguous, hence the
// std::uint64_t{...} around such arguments in metrics_text().
void sample(std::string& out, std::string_view name, std::uint64_t value,
            std::string_view labels = {}) {
  out += labels.empty() ? fmt::format("{} {}\n", name, value)
                        : fmt::format("{}{{{}}} {}\n", name, labels, value);
}

}  // namespace

std::string metrics_text(const MetricsSnapshot& m) {
  std::string out;
  family(out, "tervald_build_info", "gauge", "The running version, as a label; always 1.");
  sample(out, "tervald_build_info", std::uint64_t{1},
         fmt::format("version=\"{}\"", label_value(m.version)));
  family(out, "tervald_fixes_captured_total", "counter",
         "Fixes read from the receiver and handed to the database writer, by message.");
  sample(out, "tervald_fixes_captured_total", m.ubx_fixes, "kind=\"ubx\"");
  sample(out, "tervald_fixes_captured_total", m.nmea_fixes, "kind=\"nmea\"");
  family(out, "tervald_fixes_rejected_total", "counter",
         "Fixes with impossible values, not stored, by what was impossible.");
  // The index is the FixFault value itself, so the array must be filled in the order of that enum.
  // Reasons with a count of 0 are written too, which keeps each series present from the first file
  // on.
  for (std::size_t i = 0; i < m.rejected.size(); ++i) {
    sample(out, "tervald_fixes_rejected_total", m.rejected[i],
           fmt::format("reason=\"{}\"", gps::fix_fault_label(static_cast<gps::FixFault>(i))));
  }
  family(out, "tervald_fixes_stored_total", "counter", "Fixes the database has taken, by message.");
  sample(out, "tervald_fixes_stored_total", m.stored_ubx, "kind=\"ubx\"");
  sample(out, "tervald_fixes_stored_total", m.stored_nmea, "kind=\"nmea\"");
  family(out, "tervald_fixes_refused_total", "counter",
         "Fixes the database server refused to store.");
  sample(out, "tervald_fixes_refused_total", m.refused);
  family(out, "tervald_database_retries_total", "counter",
         "Writes sent again after the cluster refused them for now.");
  sample(out, "tervald_database_retries_total", m.retries);
  family(out, "tervald_database_failovers_total", "counter",
         "Moves from one database server of the hosts list to another.");
  sample(out, "tervald_database_failovers_total", m.failovers);
  family(out, "tervald_backlog_fixes", "gauge", "Fixes waiting in the backlog for the database.");
  sample(out, "tervald_backlog_fixes", m.backlog_fixes);
  family(out, "tervald_backlog_bytes", "gauge",
         "Bytes of the fixes waiting in the backlog, as counted against [backlog] max_mb; "
         "past it the oldest are dropped.");
  sample(out, "tervald_backlog_bytes", m.backlog_bytes);
  // No sample while the backlog is empty: a time of 0 would read as 1970.
  family(out, "tervald_backlog_oldest_fix_timestamp_seconds", "gauge",
         "When the oldest fix in the backlog was read, in seconds since 1970; "
         "no sample while the backlog is empty.");
  if (m.backlog_oldest_unix_s > 0) {
    sample(out, "tervald_backlog_oldest_fix_timestamp_seconds", m.backlog_oldest_unix_s);
  }
  family(out, "tervald_database_up", "gauge", "1 while the database takes writes.");
  sample(out, "tervald_database_up", std::uint64_t{m.database_up});
  family(out, "tervald_receiver_up", "gauge", "1 while the receiver sends data.");
  sample(out, "tervald_receiver_up", std::uint64_t{m.receiver_up});
  family(out, "tervald_receiver_mode", "gauge", "How the receiver is read, as a label; always 1.");
  sample(out, "tervald_receiver_mode", std::uint64_t{1},
         fmt::format("mode=\"{}\"", label_value(m.mode)));
  family(out, "tervald_nav_pvt_rate_hertz", "gauge",
         "NAV-PVT solutions per second as measured; 0 unknown.");
  sample(out, "tervald_nav_pvt_rate_hertz", m.nav_pvt_hz);
  family(out, "tervald_last_fix_satellites", "gauge", "Satellites used by the last fix.");
  sample(out, "tervald_last_fix_satellites", std::uint64_t{m.last_fix_sats});
  family(out, "tervald_last_fix_type", "gauge",
         "NAV-PVT fixType (UBX) or GGA quality (NMEA) of the last fix.");
  sample(out, "tervald_last_fix_type", std::uint64_t{m.last_fix_type});
  family(out, "tervald_last_fix_timestamp_seconds", "gauge",
         "When the last fix was read, in seconds since 1970; 0 none yet.");
  sample(out, "tervald_last_fix_timestamp_seconds", m.last_fix_unix_s);
  family(out, "tervald_ntp_samples_total", "counter", "Time samples written for the NTP daemon.");
  sample(out, "tervald_ntp_samples_total", m.ntp_samples);
  family(out, "tervald_receiver_setups_total", "counter",
         "Detections and configurations of the receiver, the first one included.");
  sample(out, "tervald_receiver_setups_total", m.receiver_setups);
  family(out, "tervald_capture_to_commit_seconds", "histogram",
         "Time from reading a fix to the commit that stored it.");
  // Bucket counts are cumulative and are written as they come, without adding up here. With bounds
  // 0.5 and 1 and latencies of 0.2, 0.7 and 3 seconds, the snapshot must hold 1 and 2, and the
  // +Inf bucket below then says 3.
  for (const auto& [bound, n] : m.latency_buckets) {
    sample(out, "tervald_capture_to_commit_seconds_bucket", n, fmt::format("le=\"{}\"", bound));
  }
  // The format requires the +Inf bucket to equal the _count sample, so both come from the same
  // field.
  sample(out, "tervald_capture_to_commit_seconds_bucket", m.latency_count, "le=\"+Inf\"");
  sample(out, "tervald_capture_to_commit_seconds_sum", m.latency_sum_s);
  sample(out, "tervald_capture_to_commit_seconds_count", m.latency_count);
  family(out, "tervald_terrain_tiles", "gauge", "Terrain tiles held in memory.");
  sample(out, "tervald_terrain_tiles", m.terrain_tiles);
  family(out, "tervald_terrain_tiles_missing", "gauge",
         "Terrain tiles looked up whose file is missing or unreadable; looked for again "
         "every 10 minutes.");
  sample(out, "tervald_terrain_tiles_missing", m.terrain_tiles_missing);
  return out;
}

// The new text becomes visible under the path only at commit(). A failure before that returns
// early and leaves the old file as it was. Each step adds its own context, so the error tells
// whether creating, writing or replacing failed.
Result<void> replace_file(const std::string& path, std::string_view text) {
  auto file = AtomicFile::create(path);
  if (!file) return std::move(file).error().context(fmt::format("could not create {}", path));
  // Read by the exporter's user, whatever the service's umask: nothing in it is secret.
  ::fchmod(file->fd(), 0644);
  if (auto written = file->write_all(text); !written) {
    return std::move(written).error().context(fmt::format("could not write {}", path));
  }
  if (auto done = file->commit(); !done) {
    return std::move(done).error().context(fmt::format("could not replace {}", path));
  }
  return ok();
}

MetricsFile::MetricsFile(std::string path, std::function<MetricsSnapshot()> read,
                         std::chrono::milliseconds every)
    : path_(std::move(path)), read_(std::move(read)), every_(every) {
  // Done before the thread exists, so a first attempt has been made, and any failure logged, by
  // the time the constructor returns.
  write();
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // wait_for() returns the predicate's value: false when the interval has run out, which means
    // another write, and true once stop_ is set, which ends the loop. Spurious wake-ups go back to
    // waiting.
    while (!cv_.wait_for(lock, every_, [&] { return stop_; })) {
      // Released during the write so that stop() can set the flag without waiting for the disk. A
      // stop that arrives meanwhile is not lost, because the predicate is checked before the next
      // wait begins.
      lock.unlock();
      write();
      lock.lock();
    }
  });
}

MetricsFile::~MetricsFile() {
  stop();
}

// The caller that sets the flag also joins the thread and does the last write; later calls return
// at once. What the reader refers to must stay alive until this has finished, since the last write
// calls it once more.
void MetricsFile::stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // The join comes before the last write, because write() uses failing_ without a lock and two
  // writers would race for it.
  thread_.join();
  write();
}

void MetricsFile::write() {
  auto written = replace_file(path_, metrics_text(read_()));
  // std::exchange() sets the flag and tells what it was. The first failure finds false and warns,
  // further ones find true and stay quiet, and the next success finds true, clears it and logs the
  // recovery.
  if (!written && !std::exchange(failing_, true)) {
    log::warn(log::Target::Core, "failed to write metrics: {}", written.error().chain_text());
  } else if (written && std::exchange(failing_, false)) {
    log::info(log::Target::Core, "metrics written again to {}", path_);
  }
}

}  // namespace tervald
