/*
 * Turns a source's chunks into fixes: run() reads, take() feeds the bytes to the decoder, and the
 * decoder calls back into handle_frame() or handle_line() for what they complete. Both handlers
 * turn away impossible values, add terrain height and times, and end in store_fix(), which updates
 * the gauges and calls the sink. The two paths meet in epochs_, where an accepted NAV-PVT keeps
 * out GGA fixes close to it in time, and in fix_date_, from which GGA fixes get their fix time.
 * Handlers read the current chunk's times from chunk_, so take() sets it before the first byte.
 */
#include "capture/capture.h"

#include <time.h>

#include <array>
#include <variant>

#include "base/log.h"
#include "base/stop_flag.h"
#include "capture/fix_text.h"
#include "gps/fix_check.h"
#include "gps/nav_pvt.h"
#include "gps/nmea.h"

namespace tervald {

using log::Target;

namespace {

constexpr std::size_t kReadBufferBytes = 1024;

// The system clock in microseconds since 1970: a fix's capture stamp.
std::int64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::chrono::nanoseconds coarse_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void SecondsTimer::restart() {
  coarse_ = coarse_now();
  precise_ = std::chrono::steady_clock::now();
}

bool SecondsTimer::passed(std::chrono::seconds interval) const {
  // The coarse clock may trail by a tick, so this check opens 50 ms early and the steady clock
  // decides: for 10 s, that one is read only from 9.95 coarse seconds on.
  if (coarse_now() - coarse_ < interval - kCoarseSlack) return false;
  return std::chrono::steady_clock::now() - precise_ >= interval;
}

Capture::Capture(std::unique_ptr<ByteSource> source, dem::DemStore terrain,
                 std::optional<ntp::NtpShm> ntp, std::string plane_id, FixSink sink,
                 CaptureGauges& gauges)
    : source_(std::move(source)),
      terrain_(std::move(terrain)),
      ntp_(std::move(ntp)),
      plane_id_(std::move(plane_id)),
      sink_(std::move(sink)),
      gauges_(gauges) {}

void Capture::run() {
  std::array<std::uint8_t, kReadBufferBytes> buf{};
  // Started here, so the first fix line is logged no sooner than 10 s into the loop.
  last_fix_log_at_.restart();
  source_->begin();
  // A receiver that never talks is silent from here.
  gauges_.bytes_at_ns.store(CaptureGauges::now_ns(), std::memory_order_relaxed);
  while (!stop_flag().is_set()) {
    gauges_.beat();
    const ByteSource::Chunk chunk = source_->read(buf);
    if (chunk.ended) {
      finish_stream();
      break;
    }
    // A chunk of 0 bytes goes through as well, so held rejection lines and the source's own checks
    // get their turn while nothing arrives.
    take(chunk, buf);
    rejections_.flush_due();
    source_->chunk_done();
  }
  while (source_->owes_chunks()) take(source_->read(buf), buf);
  source_->end();
}

void Capture::take(const ByteSource::Chunk& chunk, std::span<const std::uint8_t> buf) {
  chunk_ = chunk;
  // A frame half read from the old stream must not be completed with bytes of the new one.
  if (chunk.new_stream) decoder_.reset();
  for (const std::uint8_t byte : buf.first(chunk.bytes)) {
    decoder_.push_byte(
        byte, [this](const gps::UbxFrame& frame) { handle_frame(frame); },
        [this](std::string_view line) { handle_line(line); });
  }
}

// The chunk that reports the end is not taken, so chunk_ is still the one before it, and frames
// released here get that chunk's times.
void Capture::finish_stream() {
  decoder_.finish([this](const gps::UbxFrame& frame) { handle_frame(frame); });
}

// The first call keeps its reading in chunk_, so everything completed by one chunk shares one time
// until take() replaces it.
ByteSource::Clock::time_point Capture::chunk_at() {
  if (!chunk_.read_at) chunk_.read_at = ByteSource::Clock::now();
  return *chunk_.read_at;
}

std::int64_t Capture::capture_time_us() const {
  return chunk_.held ? chunk_.held_realtime_us : realtime_us();
}

EpochStamp Capture::stamp(std::optional<std::int64_t> time_of_day_us) {
  std::optional<std::int64_t> ms_of_day;
  if (time_of_day_us) ms_of_day = *time_of_day_us / 1000;
  // The capture time is filled in even beside a receiver time, since the selector falls back to it
  // when the other fix has none.
  return EpochStamp{
      ms_of_day,
      std::chrono::duration_cast<std::chrono::milliseconds>(chunk_at().time_since_epoch()).count()};
}

void Capture::handle_frame(const gps::UbxFrame& frame) {
  source_->valid_data();
  if (frame.cls != gps::kNavPvtClass || frame.id != gps::kNavPvtId) return;
  const std::int64_t captured_us = capture_time_us();
  auto pvt = gps::parse_nav_pvt(frame.payload);
  if (!pvt) {
    // A receiver of another generation sends it with another length, every
    // epoch: one line a second.
    if (const auto events = nav_pvt_warn_.count(log::LogLimiter::Clock::now())) {
      log::warn(Target::Core, "failed to parse NAV-PVT: {}{}", pvt.error().chain_text(),
                log::events_suffix(events));
    }
    return;
  }
  // Only a solution this daemon can read counts as one for the watchdog.
  source_->nav_pvt(*pvt);
  fix_date_.note(*pvt);
  if (pvt->fixType == 0) {
    log::debug(Target::Core, "NAV-PVT: no fix");
    return;
  }
  gps::GpsFix fix = gps::fix_from_nav_pvt(*pvt, 0.0, plane_id_);
  if (auto why = gps::impossible_fix(fix)) return reject(std::move(*why));
  // A solution with impossible values is no witness of the time either, and
  // a frame kept through a set-up is too old to be one.
  if (ntp_ && !chunk_.held && gps::nav_pvt_time_is_resolved(*pvt)) {
    if (const auto utc = gps::nav_pvt_utc_time(*pvt)) {
      ntp_->write_sample(utc->seconds, utc->micros);
      gauges_.ntp_samples.fetch_add(1, std::memory_order_relaxed);
    }
  }
  fix.agl = terrain_.height_above_ground(fix.lat, fix.lon, fix.alt);
  fix.captured_us = captured_us;
  fix.fix_time_us = gps::nav_pvt_fix_time_us(*pvt);
  // Reached only by a solution with a fix and possible values; after any other, a GGA of the same
  // moment can still be stored.
  epochs_.accepted_nav_pvt(stamp(gps::nav_pvt_time_of_day_us(*pvt)));
  store_fix(std::move(fix));
}

void Capture::handle_line(std::string_view line) {
  if (line.empty()) return;
  const std::int64_t captured_us = capture_time_us();
  gps::NmeaSentence sentence = gps::parse_nmea_sentence(line);
  if (const auto* rmc = std::get_if<gps::RmcSentence>(&sentence)) {
    if (rmc->crc_ok) source_->valid_data();
    fix_date_.note(*rmc);
    return;
  }
  auto* gga = std::get_if<gps::GgaSentence>(&sentence);
  if (gga ? gga->crc_ok : gps::nmea_checksum_ok(line)) source_->valid_data();
  if (gga == nullptr || !gps::gga_is_fix(*gga)) return;
  // This and the stamp read the sentence before fix_from_gga() takes it by move.
  const auto fix_time_us = fix_date_.fix_time_us(*gga);
  const EpochStamp at = stamp(gga->time_of_day_us);
  gps::GpsFix fix = gps::fix_from_gga(std::move(*gga), 0.0, plane_id_);
  // Checked before the epoch, so an impossible GGA counts as rejected even where a NAV-PVT covers
  // its moment.
  if (auto why = gps::impossible_fix(fix)) return reject(std::move(*why));
  // One row per epoch, in every mode: a NAV-PVT of the same moment wins.
  if (!epochs_.admit_gga(at)) return;
  fix.agl = terrain_.height_above_ground(fix.lat, fix.lon, fix.alt);
  fix.captured_us = captured_us;
  fix.fix_time_us = fix_time_us;
  store_fix(std::move(fix));
}

void Capture::reject(gps::FixRejection rejection) {
  gauges_.fix_rejected(rejection.fault);
  rejections_.note(std::move(rejection.text));
}

void Capture::store_fix(gps::GpsFix fix) {
  ++fix_count_;
  gauges_.fix_stored(fix.protocol == "ubx", fix.fixqual, fix.sats, fix.captured_us);
  gauges_.terrain_tiles.store(terrain_.loaded_tiles(), std::memory_order_relaxed);
  gauges_.terrain_tiles_missing.store(terrain_.missing_tiles(), std::memory_order_relaxed);
  const bool log_it = last_fix_log_at_.passed(std::chrono::seconds(10));
  if (!log_it) {
    sink_(std::move(fix));
    return;
  }
  // Passed as a copy, because the log line below still reads the fix.
  sink_(fix);
  last_fix_log_at_.restart();
  const auto [lat, lon] = format_coordinate_pair(fix.lat, fix.lon);
  if (fix.protocol == "ubx") {
    // The factor turns metres per second into knots, so 100 logs as 194.4kt; a missing speed or
    // accuracy prints as 0.
    log::info(Target::Core,
              "fix #{} [UBX]: ({}, {}) alt={:.1f}m sats={} type={} spd={:.1f}kt hacc={:.0f}mm",
              fix_count_, lat, lon, fix.alt, fix.sats, fix.fixqual,
              fix.speed.value_or(0.0) * 1.94384, fix.hacc.value_or(0.0));
  } else {
    log::info(Target::Core, "fix #{} [NMEA]: ({}, {}) alt={:.1f}m sats={} qual={}", fix_count_, lat,
              lon, fix.alt, fix.sats, fix.fixqual);
  }
}

}  // namespace tervald
