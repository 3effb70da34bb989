#include "app/daemon.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_limiter.h"
#include "base/build_info.h"
#include "config/config.h"
#include "app/config_check.h"
#include "db/backlog/backlog_file.h"
#include "db/writer/outage_log.h"
#include "db/track_db.h"
#include "db/writer/track_writer.h"
#include "dem/dem_store.h"
#include "capture/epoch_selector.h"
#include "capture/fix_text.h"
#include "gps/fix_check.h"
#include "gps/fix_time.h"
#include "gps/nav_pvt.h"
#include "gps/nmea.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"
#include "receiver/gps_port.h"
#include "receiver/nav_pvt_rate.h"
#include "ntp/ntp_shm.h"
#include "receiver/receiver_link.h"
#include "receiver/receiver_watchdog.h"
#include "receiver/record_file.h"
#include "capture/rejection_log.h"
#include "receiver/replay_source.h"
#include "base/stop_flag.h"

namespace tervald {

using log::Target;

namespace {

constexpr std::size_t kReadBufferBytes = 1024;
// How long the writer may go on delivering queued fixes after Ctrl-C; what
// it has not stored by then stays in the backlog.
constexpr std::chrono::seconds kShutdownGrace{3};

// At least this long after the capture ends, though: a receiver set-up
// runs to its end after Ctrl-C and hands on the fixes it held back only
// then.
constexpr std::chrono::milliseconds kLeastShutdownGrace{500};

// What is left of the writer's grace: it runs from the Ctrl-C, not from
// the end of the loop that saw it.
std::chrono::milliseconds grace_left() {
  if (!stop_flag().is_set()) return kShutdownGrace;
  const auto now = std::chrono::steady_clock::now();
  const auto since = stop_flag().set_at().time_since_epoch().count() == 0
                         ? std::chrono::steady_clock::duration::zero()
                         : now - stop_flag().set_at();
  return std::max(kLeastShutdownGrace,
                  kShutdownGrace - std::chrono::ceil<std::chrono::milliseconds>(since));
}

// The system clock in microseconds since 1970: a fix's capture stamp.
std::int64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// A timer that counts whole seconds on the monotonic clock. Reading the
// precise clock after every chunk costs more than the rest of a one-byte
// replay step, so a coarse reading (a few milliseconds of resolution) first
// rules out the common case of "not yet".
class SecondsTimer {
 public:
  void restart() {
    coarse_ = coarse_now();
    precise_ = std::chrono::steady_clock::now();
  }
  bool passed(std::chrono::seconds interval) const {
    if (coarse_now() - coarse_ < interval - kCoarseSlack) return false;
    return std::chrono::steady_clock::now() - precise_ >= interval;
  }

 private:
  static constexpr std::chrono::milliseconds kCoarseSlack{50};
  static std::chrono::nanoseconds coarse_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  std::chrono::nanoseconds coarse_{};
  std::chrono::steady_clock::time_point precise_{};
};

// Everything the capture loop owns from the end of start-up to shutdown.
// Members are released in reverse order of declaration: terrain, recording
// file, then the byte source; the NTP segment is closed explicitly before
// that. Fixes go to the writer, which the capture loop never waits on.
class Capture {
 public:
  Capture(const Cli& cli, const Config& config) : cli_(cli), config_(config) {}

  std::optional<ReplaySource> replay;
  std::optional<ReceiverLink> link;
  std::optional<RecordFile> record;
  // Read by the writer thread for the Status row.
  std::atomic<bool> ubx_mode = false;
  std::optional<dem::DemStore> terrain;
  std::optional<ntp::NtpShm> ntp_shm;
  db::TrackWriter* writer = nullptr;

  // Runs the loop until Ctrl-C or the end of a replay.
  void run();

  // The Status row's text for `kept` fixes.
  std::string status(std::uint64_t kept) const;

  // Impossible fixes seen and not stored; writes any held rejection line.
  std::uint64_t finish_rejections() {
    rejections_.flush();
    return rejections_.total();
  }

 private:
  // One replay step into `buf`; false at the end of the log.
  bool replay_step(std::span<std::uint8_t> buf, std::size_t& n);
  // One serial read into `buf`, reopening a lost port.
  std::size_t serial_step(std::span<std::uint8_t> buf);
  // After a chunk: a silent receiver, or one that has stopped sending NAV-PVT.
  void watch_receiver();
  // Starts the watchdog's clocks at `now`, counting noise the last set-up read.
  void restart_watchdog(ReceiverWatchdog::Clock::time_point now) {
    watchdog_.restart(now);
    if (link && link->noise_since()) watchdog_.noise_began(*link->noise_since());
  }
  // Hands on the frames the finder held when the stream ended.
  void finish_stream();
  void handle_byte(std::uint8_t byte);
  void handle_frame(const gps::UbxFrame& frame);
  void handle_line(std::string_view line);
  // Logs the rate of NAV-PVT solutions once per set-up of a live receiver.
  void note_nav_pvt_rate(const gps::NavPvt& pvt);
  void store_fix(gps::GpsFix fix, bool ubx, std::uint32_t detail);
  EpochStamp stamp(std::optional<std::int64_t> receiver_ms_of_day);

  const Cli& cli_;
  const Config& config_;
  gps::StreamDecoder decoder_;
  gps::FixDate fix_date_;
  NavPvtRate nav_pvt_rate_;
  log::LogLimiter nav_pvt_warn_;
  EpochSelector epochs_;
  ReceiverWatchdog watchdog_;
  // When the current chunk arrived. A replay step reads the clock only
  // when its chunk completes a frame or a line: at --simdelay 0 a clock
  // read per step cost a fifth of the replay.
  ReceiverWatchdog::Clock::time_point chunk_at() {
    if (!chunk_at_) chunk_at_ = ReceiverWatchdog::Clock::now();
    return *chunk_at_;
  }
  std::optional<ReceiverWatchdog::Clock::time_point> chunk_at_;
  // The capture time of a fix decoded now: when its chunk was read, for a
  // chunk kept from a set-up; otherwise the clock at decoding.
  std::int64_t capture_time_us() const { return held_realtime_us_ ? *held_realtime_us_ : realtime_us(); }
  // Set while a chunk kept from a set-up is handled.
  std::optional<std::int64_t> held_realtime_us_;
  std::uint64_t fix_count_ = 0;
  SecondsTimer last_fix_log_at_;
  RejectionLog rejections_;
};

void Capture::run() {
  std::array<std::uint8_t, kReadBufferBytes> read_buffer{};
  last_fix_log_at_.restart();
  restart_watchdog(ReceiverWatchdog::Clock::now());
  while (!stop_flag().is_set()) {
    std::size_t n = 0;
    if (replay) {
      if (!replay_step(read_buffer, n)) break;
    } else {
      n = serial_step(read_buffer);
    }
    for (std::size_t i = 0; i < n; ++i) handle_byte(read_buffer[i]);
    rejections_.flush_due();
    if (link) watch_receiver();
  }
  // A replay cut short: what it read ahead is gone from a FIFO but for this.
  if (replay && record) record->append_logged(replay->take_unread());
  // Ctrl-C during a set-up again: what the receiver sent meanwhile.
  while (link && link->holding()) {
    const std::size_t n = serial_step(read_buffer);
    for (std::size_t i = 0; i < n; ++i) handle_byte(read_buffer[i]);
  }
}

bool Capture::replay_step(std::span<std::uint8_t> buf, std::size_t& n) {
  auto step = replay->next_chunk(buf);
  if (!step) {
    log::warn(Target::Core, "reading sim file failed: {}", step.error().message());
    finish_stream();
    return false;
  }
  if (step->ended) {
    finish_stream();
    log::info(Target::Core, "simulation file complete");
    return false;
  }
  n = step->bytes;
  // Recorded before the pause: a replay cut short there still keeps them.
  if (record && n > 0) record->append_logged(buf.first(n));
  // A FIFO with nothing yet gives no bytes and no pause.
  if (n > 0 && cli_.simdelay > 0 && stop_flag().sleep_for(cli_.simdelay)) n = 0;
  chunk_at_.reset();
  return true;
}

std::size_t Capture::serial_step(std::span<std::uint8_t> buf) {
  const ReceiverLink::Chunk chunk = link->read(buf);
  const auto now = ReceiverWatchdog::Clock::now();
  // Bytes kept from a set-up carry the time they were read.
  chunk_at_ = chunk.held_at.value_or(now);
  held_realtime_us_ = chunk.held_at ? std::optional(chunk.held_realtime_us) : std::nullopt;
  if (const auto set_up = link->take_set_up(); set_up != ReceiverLink::SetUp::None) {
    if (set_up == ReceiverLink::SetUp::NewStream) decoder_.reset();
    restart_watchdog(now);
    nav_pvt_rate_.restart();
    ubx_mode = link->ubx_mode();
  }
  if (chunk.bytes > 0) {
    if (record) record->append_logged(buf.first(chunk.bytes));
    watchdog_.bytes_arrived(now);
  }
  return chunk.bytes;
}

void Capture::watch_receiver() {
  if (link->lost()) return;
  // A chunk kept from a set-up came earlier: the watchdog looks at now.
  const auto now = held_realtime_us_ ? ReceiverWatchdog::Clock::now() : chunk_at();
  if (watchdog_.reconfigure_due(now, link->expect_nav_pvt())) {
    link->reconfigure();
  } else if (watchdog_.wrong_speed(now) && link->hunt_speed()) {
    // Whatever the search found, the clocks start again from here.
    restart_watchdog(ReceiverWatchdog::Clock::now());
  }
}

void Capture::finish_stream() {
  decoder_.finish([this](const gps::UbxFrame& frame) { handle_frame(frame); });
}

EpochStamp Capture::stamp(std::optional<std::int64_t> receiver_ms_of_day) {
  return EpochStamp{receiver_ms_of_day,
                    std::chrono::duration_cast<std::chrono::milliseconds>(chunk_at().time_since_epoch()).count()};
}

void Capture::handle_byte(std::uint8_t byte) {
  decoder_.push_byte(
      byte, [this](const gps::UbxFrame& frame) { handle_frame(frame); },
      [this](std::string_view line) { handle_line(line); });
}

void Capture::handle_frame(const gps::UbxFrame& frame) {
  // Any frame with a good checksum: the line runs at the receiver's speed.
  if (link) watchdog_.valid_data_arrived(chunk_at());
  if (frame.cls != gps::kNavPvtClass || frame.id != gps::kNavPvtId) return;
  const std::int64_t captured_us = capture_time_us();
  auto pvt = gps::parse_nav_pvt(frame.payload);
  if (!pvt) {
    // A receiver of another generation sends it with another length, every
    // epoch: one line a second.
    if (const auto events = nav_pvt_warn_.count(log::LogLimiter::Clock::now())) {
      log::warn(Target::Core, "failed to parse NAV-PVT: {}{}", pvt.error().message(),
                log::events_suffix(events));
    }
    return;
  }
  // Only a solution this daemon can read counts as one for the watchdog.
  watchdog_.nav_pvt_arrived(chunk_at());
  if (link && ubx_mode) note_nav_pvt_rate(*pvt);
  fix_date_.note_nav_pvt(*pvt);
  if (pvt->fixType == 0) {
    log::debug(Target::Core, "NAV-PVT: no fix");
    return;
  }
  gps::GpsFix fix = gps::fix_from_nav_pvt(*pvt, 0.0, config_.PlaneID);
  if (auto why = gps::impossible_fix_reason(fix)) return rejections_.note(std::move(*why));
  // A solution with impossible values is no witness of the time either, and
  // a frame kept through a set-up is too old to be one.
  if (ntp_shm && !held_realtime_us_ && gps::nav_pvt_time_is_resolved(*pvt)) {
    if (const auto utc = gps::nav_pvt_utc_time(*pvt)) ntp_shm->write_sample(utc->seconds, utc->micros);
  }
  fix.agl = terrain->height_above_ground(fix.lat, fix.lon, fix.alt);
  fix.captured_us = captured_us;
  fix.fix_time_us = gps::nav_pvt_fix_time_us(*pvt);
  epochs_.accepted_nav_pvt(stamp(nav_pvt_ms_of_day(*pvt)));
  store_fix(std::move(fix), true, pvt->fixType);
}

void Capture::note_nav_pvt_rate(const gps::NavPvt& pvt) {
  const auto hz = nav_pvt_rate_.note(pvt.iTOW);
  if (!hz) return;
  if (*hz >= 9.5) {
    log::info(Target::Core, "NAV-PVT at {} Hz", *hz);
  } else {
    log::warn(Target::Core, "NAV-PVT at {} Hz: the {} does not reach 10 Hz with the satellite systems it tracks",
              *hz, receiver_name(link->receiver()));
  }
}

void Capture::handle_line(std::string_view line) {
  if (line.empty()) return;
  if (link && gps::nmea_checksum_ok(line)) watchdog_.valid_data_arrived(chunk_at());
  const std::int64_t captured_us = capture_time_us();
  gps::NmeaSentence sentence = gps::parse_nmea_sentence(line);
  if (std::holds_alternative<gps::RmcSentence>(sentence)) {
    fix_date_.note_rmc(line);
    return;
  }
  auto* gga = std::get_if<gps::GgaSentence>(&sentence);
  if (gga == nullptr || !gps::gga_is_fix(*gga)) return;
  const auto fix_time_us = fix_date_.gga_fix_time_us(gga->raw);
  const std::uint8_t quality = gga->quality;
  const EpochStamp at = stamp(gga->time_of_day_ms);
  gps::GpsFix fix = gps::fix_from_gga(std::move(*gga), 0.0, config_.PlaneID);
  if (auto why = gps::impossible_fix_reason(fix)) return rejections_.note(std::move(*why));
  // One row per epoch, in every mode: a NAV-PVT of the same moment wins.
  if (!epochs_.admit_gga(at)) return;
  fix.agl = terrain->height_above_ground(fix.lat, fix.lon, fix.alt);
  fix.captured_us = captured_us;
  fix.fix_time_us = fix_time_us;
  store_fix(std::move(fix), false, quality);
}

void Capture::store_fix(gps::GpsFix fix, bool ubx, std::uint32_t detail) {
  ++fix_count_;
  const bool log_it = last_fix_log_at_.passed(std::chrono::seconds(10));
  if (!log_it) {
    writer->submit(std::move(fix));
    return;
  }
  writer->submit(fix);
  last_fix_log_at_.restart();
  const auto [lat, lon] = format_coordinate_pair(fix.lat, fix.lon);
  if (ubx) {
    log::info(Target::Core, "fix #{} [UBX]: ({}, {}) alt={:.1f}m sats={} type={} spd={:.1f}kt hacc={:.0f}mm",
              fix_count_, lat, lon, fix.alt, fix.sats, detail, fix.speed.value_or(0.0) * 1.94384,
              fix.hacc.value_or(0.0));
  } else {
    log::info(Target::Core, "fix #{} [NMEA]: ({}, {}) alt={:.1f}m sats={} qual={}", fix_count_, lat,
              lon, fix.alt, fix.sats, detail);
  }
}

std::string Capture::status(std::uint64_t kept) const {
  const std::string_view mode = replay ? "SIM" : (ubx_mode ? "UBX" : "NMEA");
  const std::string_view device = replay ? std::string_view(*cli_.sim) : config_.gpsdevice;
  return status_text(mode, device, config_.PlaneID, kept);
}

}  // namespace

Result<void> run_daemon(const Cli& cli) {
  auto loaded = load_config(cli.config);
  if (!loaded) {
    return std::move(loaded).error().context(fmt::format("failed to load config: {}", cli.config));
  }
  const Config& config = *loaded;
  if (auto undumpable = make_undumpable(); !undumpable) {
    return std::move(undumpable).error().context("failed to protect the database password");
  }
  if (auto checked = check_config(config, cli.sim ? std::string_view(*cli.sim) : config.gpsdevice);
      !checked) {
    return std::move(checked).error().context(fmt::format("failed to load config: {}", cli.config));
  }
  log::init_logging(cli.log_level ? *cli.log_level : config.log_level);
  log::info(Target::Core, "tervald-ng {} starting", build::version_text());
  log::info(Target::Core, "config loaded from {}", cli.config);
  if (!config.database.password.empty() && readable_by_everyone(cli.config)) {
    log::warn(Target::Core, "config file {} can be read by every user, and it holds the database password",
              cli.config);
  }
  if (auto handler = install_ctrl_c_handler(); !handler) return handler;

  // A server that cannot be reached does not stop the capture: fixes wait in
  // the backlog. Refused credentials, an unknown database, a table the insert
  // cannot use or a privilege the writes need and lack are a wrong
  // configuration and end the start-up.
  db::DatabaseConfig database = config.database;
  database.abandon = std::make_shared<db::CallAbandon>();
  db::FailureKind failure = db::FailureKind::Fatal;
  std::optional<db::TrackDb> connected;
  bool reached = false;
  Result<void> db_ready = ok();
  {
    // Start-up has no grace to give: Ctrl-C cuts a connection attempt or a
    // statement that waits on the server short at once.
    StopWatch abandon_on_stop(stop_flag(), [&database] { database.abandon->abandon(); });
    auto db = db::TrackDb::connect(database, &failure);
    if (db) {
      reached = true;
      db_ready = db->create_tables();
      if (db_ready && !cli.createtables) db_ready = db->check_writes();
      if (db_ready) connected.emplace(std::move(*db));
    } else {
      db_ready = std::move(db).error();
    }
  }
  if (stop_flag().is_set() && !(db_ready && cli.createtables)) {
    if (cli.createtables) {
      log::warn(Target::Core, "--createtables: stopped before the tables were verified");
    } else {
      log::info(Target::Core, "tervald-ng shutting down (0 fixes recorded)");
    }
    return ok();
  }
  bool unavailable = false;
  if (!db_ready && (reached || cli.createtables || failure == db::FailureKind::Fatal ||
                    failure == db::FailureKind::Denied)) {
    return db_ready;
  }
  if (!db_ready) {
    log::error(Target::Db, "database unavailable: {}", db::chain_text(db_ready.error()));
    log::warn(Target::Db, "capturing into the backlog until the database answers");
    unavailable = true;
  }
  if (cli.createtables) {
    log::info(Target::Core, "--createtables: tables created, exiting");
    return ok();
  }
  std::unique_ptr<db::Backlog> backlog =
      db::open_backlog(config.backlog, config.database, config.PlaneID);

  Capture capture(cli, config);
  // Until detection is done; then the link owns it.
  std::optional<GpsPort> port;
  if (cli.sim) {
    auto replay = ReplaySource::load(*cli.sim, config.baud, cli.simdelay);
    if (!replay) {
      return std::move(replay).error().context(fmt::format("failed to read sim file: {}", *cli.sim));
    }
    capture.replay.emplace(std::move(*replay));
    if (const auto len = capture.replay->len()) {
      log::info(Target::Core, "simulation mode: {} ({} bytes, {}ms delay)", *cli.sim, *len,
                cli.simdelay);
    } else {
      log::info(Target::Core, "simulation mode: {} (stream, {}ms delay)", *cli.sim, cli.simdelay);
    }
  } else {
    log::info(Target::Core, "opening {} at {} baud", config.gpsdevice, config.baud);
    auto opened = GpsPort::open(config.gpsdevice, config.baud);
    if (!opened) return std::move(opened).error().context(fmt::format("failed to open {}", config.gpsdevice));
    port.emplace(std::move(*opened));
    log::info(Target::Core, "GPS capture started on {}", config.gpsdevice);
  }

  if (cli.record) {
    // Appended to, the replayed file would feed the replay its own bytes for ever.
    if (capture.replay && capture.replay->reads(*cli.record)) {
      return Error("it is the file --sim replays")
          .context(fmt::format("failed to open record file: {}", *cli.record));
    }
    auto record = RecordFile::open_unless_stopped(*cli.record, stop_flag());
    if (!record) {
      return std::move(record).error().context(
          fmt::format("failed to open record file: {}", *cli.record));
    }
    if (!*record) {
      // Ctrl-C while a FIFO waited for its reader: an ordinary end.
      log::info(Target::Core, "tervald-ng shutting down (0 fixes recorded)");
      return ok();
    }
    capture.record.emplace(std::move(**record));
    log::info(Target::Core, "recording serial data to {}", *cli.record);
  }

  if (cli.sim) {
    log::info(Target::Core, "running in simulation mode (NMEA)");
  } else {
    capture.link.emplace(std::move(*port), config.gpsdevice, config.baud, cli.nmea_only,
                         stop_flag());
    if (auto started = capture.link->start(); !started) return started;
    capture.ubx_mode = capture.link->ubx_mode();
  }

  capture.terrain.emplace(config.dem.path);
  log::info(Target::Core, "DEM tiles: {}", config.dem.path);

  // A replay's times are the past: a clock steered by them would be wrong.
  if (config.ntp.enable_shm && cli.sim) {
    log::info(Target::Core, "NTP SHM off in simulation mode");
  } else if (config.ntp.enable_shm) {
    if (auto shm = ntp::NtpShm::attach(config.ntp.shm_unit)) {
      capture.ntp_shm.emplace(std::move(*shm));
      log::info(Target::Core, "NTP SHM refclock enabled (unit {})", config.ntp.shm_unit);
    } else {
      log::warn(Target::Core, "failed to init NTP SHM: {}", shm.error().message());
    }
  } else {
    log::debug(Target::Core, "NTP SHM disabled");
  }

  db::WriterSettings writer_settings;
  writer_settings.database = database;
  writer_settings.plane_id = config.PlaneID;
  writer_settings.status_text = [&capture](std::uint64_t kept) { return capture.status(kept); };
  writer_settings.unavailable_at_start = unavailable;
  writer_settings.backlog = std::move(backlog);
  writer_settings.backlog_max_bytes = std::uint64_t{config.backlog.max_mb} << 20;
  db::TrackWriter writer(std::move(writer_settings), std::move(connected));
  capture.writer = &writer;

  capture.run();
  if (const std::uint64_t rejected = capture.finish_rejections(); rejected > 0) {
    log::info(Target::Core, "{} impossible fixes rejected", rejected);
  }

  const std::uint64_t fixes = writer.finish(grace_left());
  log::info(Target::Core, "tervald-ng shutting down ({} fixes recorded)", fixes);
  if (capture.ntp_shm) capture.ntp_shm->detach();
  return ok();
}

}  // namespace tervald
