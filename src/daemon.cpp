/*
 * Runs the capture from start-up to shutdown. run_daemon loads the configuration, connects the
 * database, opens a replay or the serial port, fills in a Capture and calls its run. There each
 * byte read goes through handle_byte to the UBX and NMEA parsers; a position they yield gets its
 * height above ground and is passed by store_fix to the database, while write_status reports about
 * once a second. A failed start-up step returns its error, except for the NTP memory, which is
 * optional; failures inside the loop are logged and the capture goes on.
 */
#include "daemon.h"

#include <time.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "build_info.h"
#include "config.h"
#include "db/track_db.h"
#include "dem/dem_store.h"
#include "fix_text.h"
#include "gps/nav_pvt.h"
#include "gps/nmea.h"
#include "gps/ubx.h"
#include "gps_port.h"
#include "ntp/ntp_shm.h"
#include "receiver.h"
#include "record_file.h"
#include "replay_source.h"
#include "stop_flag.h"

namespace tervald {

using log::Target;

namespace {

constexpr std::size_t kReadBufferBytes = 1024;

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
  // The coarse clock can lag behind by a tick, so the cheap test gives way 50 ms early: for 1 s it
  // answers no up to 950 ms, and from there the precise clock decides.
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
// file, then the byte source; the database and the NTP segment are closed
// explicitly before that.
class Capture {
 public:
  Capture(const Cli& cli, const Config& config, db::TrackDb& db) : cli_(cli), config_(config), db_(db) {}

  // run reads the port whenever replay is empty, so one of the two must be set before it is
  // called.
  std::optional<ReplaySource> replay;
  std::optional<GpsPort> port;
  std::optional<RecordFile> record;
  // When set, handle_line drops text sentences; UBX frames are handled in either mode.
  bool ubx_mode = false;
  // Must be set before run: handle_frame and handle_line use it without a test.
  std::optional<dem::DemStore> terrain;
  std::optional<ntp::NtpShm> ntp_shm;

  // Runs the loop until Ctrl-C or the end of a replay; returns the fix count.
  std::uint64_t run();

 private:
  void handle_byte(std::uint8_t byte);
  void handle_frame(const gps::UbxFrame& frame);
  void handle_line(std::string_view line);
  void store_fix(const gps::GpsFix& fix, bool ubx, std::uint32_t detail);
  void write_status();

  const Cli& cli_;
  const Config& config_;
  db::TrackDb& db_;
  gps::UbxFrameParser ubx_parser_;
  gps::NmeaLineBuffer nmea_line_;
  // Counts the fixes the database accepted, not those received.
  std::uint64_t fix_count_ = 0;
  SecondsTimer last_status_at_;
  SecondsTimer last_fix_log_at_;
};

std::uint64_t Capture::run() {
  std::array<std::uint8_t, kReadBufferBytes> read_buffer{};
  last_status_at_.restart();
  last_fix_log_at_.restart();
  while (!stop_flag().is_set()) {
    std::size_t n = 0;
    if (replay) {
      n = replay->next_chunk(read_buffer);
      // For a replay an empty chunk is the end. An empty read from the port is not: the loop goes
      // on to the status check.
      if (n == 0) {
        log::info(Target::Core, "simulation file complete");
        break;
      }
      if (cli_.simdelay > 0) sleep_ms(cli_.simdelay);
    } else {
      auto read = port->read_chunk(read_buffer);
      if (!read) {
        log::error(Target::Core, "serial read error: {}", read.error().message());
        log::warn(Target::Core, "will retry in 1 second");
        sleep_ms(1000);
        // Bytes may be missing after an error, so a half-read message is dropped rather than
        // joined to what comes next.
        ubx_parser_.reset();
        nmea_line_.clear();
        continue;
      }
      n = *read;
      // Recorded before parsing, so the file also keeps bytes that neither parser makes use of.
      if (n > 0 && record) record->append_logged(std::span(read_buffer.data(), n));
    }
    for (std::size_t i = 0; i < n; ++i) handle_byte(read_buffer[i]);
    if (last_status_at_.passed(std::chrono::seconds(1))) {
      write_status();
      last_status_at_.restart();
    }
  }
  return fix_count_;
}

// Each byte goes to the UBX parser first. The byte that completes a frame stops there; every other
// one is also offered to the NMEA line buffer, since both formats may share the stream.
void Capture::handle_byte(std::uint8_t byte) {
  if (auto frame = ubx_parser_.push_byte(byte)) {
    handle_frame(*frame);
    return;
  }
  if (auto line = nmea_line_.push_byte(byte)) handle_line(*line);
}

void Capture::handle_frame(const gps::UbxFrame& frame) {
  if (frame.cls != gps::kNavPvtClass || frame.id != gps::kNavPvtId) return;
  auto pvt = gps::parse_nav_pvt(frame.payload);
  if (!pvt) {
    log::warn(Target::Core, "failed to parse NAV-PVT: {}", pvt.error().message());
    return;
  }
  // Without a fix the message is dropped here, before it can reach the NTP segment or the
  // database.
  if (pvt->fixType == 0) {
    log::debug(Target::Core, "NAV-PVT: no fix");
    return;
  }
  constexpr std::uint8_t kDateAndTime = gps::kNavPvtValidDate | gps::kNavPvtValidTime;
  // Both bits must be set; a plain & test would also pass with the date alone. The sample is
  // written before the terrain lookup and the insert, so that neither delays it.
  if (ntp_shm && (pvt->valid & kDateAndTime) == kDateAndTime) {
    if (const auto utc = gps::nav_pvt_utc_time(*pvt)) ntp_shm->write_sample(utc->seconds, utc->micros);
  }
  const double agl = terrain->height_above_ground(pvt->lat, pvt->lon, pvt->hMSL);
  store_fix(gps::fix_from_nav_pvt(*pvt, agl, config_.PlaneID), true, pvt->fixType);
}

void Capture::handle_line(std::string_view line) {
  if (line.empty() || ubx_mode) return;
  const gps::NmeaSentence sentence = gps::parse_nmea_sentence(line);
  const auto* gga = std::get_if<gps::GgaSentence>(&sentence);
  if (gga == nullptr || !gps::gga_is_fix(*gga)) return;
  const double agl = terrain->height_above_ground(gga->lat, gga->lon, gga->alt);
  store_fix(gps::fix_from_gga(*gga, agl, config_.PlaneID), false, gga->quality);
}

// detail is the fix type for UBX and the GGA quality otherwise. A failed insert is logged each
// time and leaves fix_count_ alone, while the position line below appears at most every 10 s, the
// first no sooner than 10 s after run started.
void Capture::store_fix(const gps::GpsFix& fix, bool ubx, std::uint32_t detail) {
  if (auto stored = db_.insert_track(fix); !stored) {
    log::error(Target::Core, "DB insert failed: {}", stored.error().message());
  } else {
    ++fix_count_;
  }
  if (!last_fix_log_at_.passed(std::chrono::seconds(10))) return;
  last_fix_log_at_.restart();
  const auto [lat, lon] = format_coordinate_pair(fix.lat, fix.lon);
  if (ubx) {
    // The factor turns metres per second into knots, so 10 m/s prints as 19.4kt. A missing speed
    // or accuracy prints as 0.
    log::info(Target::Core, "fix #{} [UBX]: ({}, {}) alt={:.1f}m sats={} type={} spd={:.1f}kt hacc={:.0f}mm",
              fix_count_, lat, lon, fix.alt, fix.sats, detail, fix.speed.value_or(0.0) * 1.94384,
              fix.hacc.value_or(0.0));
  } else {
    log::info(Target::Core, "fix #{} [NMEA]: ({}, {}) alt={:.1f}m sats={} qual={}", fix_count_, lat,
              lon, fix.alt, fix.sats, detail);
  }
}

void Capture::write_status() {
  const std::string_view mode = replay ? "SIM" : (ubx_mode ? "UBX" : "NMEA");
  // replay is set only when cli_.sim has a value, which makes the dereference valid.
  const std::string_view device = replay ? std::string_view(*cli_.sim) : config_.gpsdevice;
  const std::string text = status_text(mode, device, config_.PlaneID, fix_count_);
  if (auto written = db_.write_status(text, config_.PlaneID); !written) {
    log::error(Target::Core, "status update failed: {}", written.error().message());
  }
}

}  // namespace

Result<void> run_daemon(const Cli& cli) {
  auto loaded = load_config(cli.config);
  if (!loaded) {
    return std::move(loaded).error().context(fmt::format("failed to load config: {}", cli.config));
  }
  const Config& config = *loaded;
  // Logging waits for the configuration, which may supply the level, so a failure to load is
  // returned and not logged here.
  log::init_logging(cli.log_level ? *cli.log_level : config.log_level);
  log::info(Target::Core, "tervald-ng {} starting", build::version_text());
  log::info(Target::Core, "config loaded from {}", cli.config);
  if (auto handler = install_ctrl_c_handler(); !handler) return handler;

  auto db = db::TrackDb::connect(config.database);
  if (!db) return std::move(db).error();
  // Runs at every start; --createtables only makes the program stop afterwards.
  if (auto tables = db->create_tables(); !tables) return tables;
  if (cli.createtables) {
    log::info(Target::Core, "--createtables: tables created, exiting");
    return ok();
  }

  // Keeps references to config and the database, so it is declared after them and destroyed first.
  Capture capture(cli, config, *db);
  if (cli.sim) {
    auto replay = ReplaySource::load(*cli.sim, config.baud, cli.simdelay);
    if (!replay) {
      return std::move(replay).error().context(fmt::format("failed to read sim file: {}", *cli.sim));
    }
    capture.replay.emplace(std::move(*replay));
    log::info(Target::Core, "simulation mode: {} ({} bytes, {}ms delay)", *cli.sim,
              capture.replay->len(), cli.simdelay);
  } else {
    log::info(Target::Core, "opening {} at {} baud", config.gpsdevice, config.baud);
    auto port = GpsPort::open(config.gpsdevice, config.baud);
    if (!port) return std::move(port).error().context(fmt::format("failed to open {}", config.gpsdevice));
    capture.port.emplace(std::move(*port));
    log::info(Target::Core, "GPS capture started on {}", config.gpsdevice);
  }

  if (cli.record) {
    auto record = RecordFile::open(*cli.record);
    if (!record) {
      return std::move(record).error().context(
          fmt::format("failed to open record file: {}", *cli.record));
    }
    capture.record.emplace(std::move(*record));
    log::info(Target::Core, "recording serial data to {}", *cli.record);
  }

  if (cli.sim) {
    log::info(Target::Core, "running in simulation mode (NMEA)");
  } else if (cli.nmea_only) {
    log::info(Target::Core, "running in NMEA fallback mode");
  } else {
    auto configured = detect_and_configure(*capture.port);
    if (!configured) return std::move(configured).error();
    capture.ubx_mode = *configured;
    if (capture.ubx_mode) {
      log::info(Target::Core, "running in UBX binary mode");
    } else {
      log::info(Target::Core, "running in NMEA fallback mode");
    }
  }

  capture.terrain.emplace(config.dem.path);
  log::info(Target::Core, "DEM tiles: {}", config.dem.path);

  if (config.ntp.enable_shm) {
    // Without the segment ntp_shm stays empty, handle_frame skips the samples and the capture runs
    // on.
    if (auto shm = ntp::NtpShm::attach(config.ntp.shm_unit)) {
      capture.ntp_shm.emplace(std::move(*shm));
      log::info(Target::Core, "NTP SHM refclock enabled (unit {})", config.ntp.shm_unit);
    } else {
      log::warn(Target::Core, "failed to init NTP SHM: {}", shm.error().message());
    }
  } else {
    log::debug(Target::Core, "NTP SHM disabled");
  }

  const std::uint64_t fixes = capture.run();

  log::info(Target::Core, "tervald-ng shutting down ({} fixes recorded)", fixes);
  // run has returned, so nothing in capture uses its database reference any more.
  db->close();
  if (capture.ntp_shm) capture.ntp_shm->detach();
  return ok();
}

}  // namespace tervald
