/*
 * Copies the capture loop's gauges and the writer's counters into plain values: one set for the
 * status line, one for the metrics. A third function tells whether both are still moving. Ages are
 * worked out at the moment of the call, and each gauge is loaded on its own, so fields of one
 * result may stem from slightly different moments.
 */
#include "app/service_probes.h"

#include "base/build_info.h"
#include "receiver/receiver_watchdog.h"

namespace tervald {

namespace {

// Relaxed is enough to copy single numbers; a value read this way says nothing about whether other
// gauges are up to date.
constexpr auto r = std::memory_order_relaxed;

// The stamp must come from the same clock as CaptureGauges::now_ns(), or the difference means
// nothing.
std::chrono::nanoseconds since(const std::atomic<std::int64_t>& at_ns) {
  return std::chrono::nanoseconds(CaptureGauges::now_ns() - at_ns.load(r));
}

// True while the receiver sends: a byte within the time its watchdog allows.
bool receiver_talks(const CaptureGauges& g) {
  return since(g.bytes_at_ns) < ReceiverWatchdog::kSilence;
}

}  // namespace

ServiceState service_state(const CaptureGauges& g, const db::TrackWriter& writer, ReadingMode mode,
                           const std::string& database) {
  ServiceState s;
  // The order decides: replay wins over ubx, ubx over nmea_only, and with all three false NMEA is
  // the fallback.
  s.mode = mode.replay ? "replay" : mode.ubx ? "UBX" : mode.nmea_only ? "NMEA" : "NMEA fallback";
  // The gauge holds thousandths of a hertz, so 9998 gives 9.998; zero leaves the rate unset.
  if (mode.ubx && g.nav_pvt_mhz.load(r) > 0) s.nav_pvt_hz = g.nav_pvt_mhz.load(r) / 1000.0;
  // A time of zero means no fix yet, and the fix text then stays empty.
  if (g.last_fix_unix_us.load(r) != 0) {
    s.fix = fix_kind_text(g.last_fix_ubx.load(r), g.last_fix_type.load(r));
    s.sats = g.last_fix_sats.load(r);
  }
  // Replay has no live receiver, so its silence is not reported.
  if (!mode.replay && !receiver_talks(g)) {
    s.receiver_silent_s =
        std::chrono::duration_cast<std::chrono::seconds>(since(g.bytes_at_ns)).count();
  }
  s.stored = writer.stored();
  s.backlog_fixes = writer.backlog_fixes();
  s.backlog_bytes = writer.backlog_bytes();
  s.database = database;
  s.database_up = writer.database_up();
  return s;
}

MetricsSnapshot metrics_snapshot(const CaptureGauges& g, const db::TrackWriter& writer,
                                 ReadingMode mode) {
  MetricsSnapshot m;
  m.version = build::version_text();
  m.ubx_fixes = g.ubx_fixes.load(r);
  m.nmea_fixes = g.nmea_fixes.load(r);
  // The snapshot's array sets the bound, so the gauges need at least as many reasons, in the same
  // order.
  for (std::size_t i = 0; i < m.rejected.size(); ++i) m.rejected[i] = g.rejected[i].load(r);
  m.stored_ubx = writer.stored_ubx();
  m.stored_nmea = writer.stored_nmea();
  m.refused = writer.refused();
  m.retries = writer.retries();
  m.failovers = writer.failovers();
  m.backlog_fixes = writer.backlog_fixes();
  m.backlog_bytes = writer.backlog_bytes();
  // Converting before dividing keeps the fraction: 1,500,000 becomes 1.5.
  m.backlog_oldest_unix_s = static_cast<double>(writer.backlog_oldest_us()) / 1e6;
  m.database_up = writer.database_up();
  m.receiver_up = mode.replay || receiver_talks(g);
  // Unlike the status line, chosen NMEA and fallback NMEA share one word here.
  m.mode = mode.replay ? "replay" : mode.ubx ? "ubx" : "nmea";
  m.nav_pvt_hz = mode.ubx ? g.nav_pvt_mhz.load(r) / 1000.0 : 0.0;
  m.last_fix_sats = g.last_fix_sats.load(r);
  m.last_fix_type = g.last_fix_type.load(r);
  m.last_fix_unix_s = static_cast<double>(g.last_fix_unix_us.load(r)) / 1e6;
  m.ntp_samples = g.ntp_samples.load(r);
  m.receiver_setups = g.set_ups.load(r);
  m.terrain_tiles = g.terrain_tiles.load(r);
  m.terrain_tiles_missing = g.terrain_tiles_missing.load(r);
  // One reading feeds the buckets, the count and the sum below.
  const db::CommitLatency::Reading latency = writer.commit_latency();
  for (std::size_t b = 0; b < db::CommitLatency::kBoundsS.size(); ++b) {
    m.latency_buckets.emplace_back(db::CommitLatency::kBoundsS[b], latency.cumulative[b]);
  }
  m.latency_count = latency.count;
  m.latency_sum_s = latency.sum_s;
  return m;
}

bool making_progress(const CaptureGauges& g, const db::TrackWriter& writer,
                     std::chrono::nanoseconds limit) {
  // Both must hold; a loop stamp exactly `limit` old still passes.
  return since(g.loop_at_ns) <= limit && writer.progressing(limit);
}

}  // namespace tervald
