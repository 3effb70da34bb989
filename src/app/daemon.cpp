#include "app/daemon.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "app/config_check.h"
#include "app/metrics_file.h"
#include "app/service_notifier.h"
#include "app/service_probes.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/stop_flag.h"
#include "capture/capture.h"
#include "capture/capture_status.h"
#include "capture/receiver_input.h"
#include "capture/replay_input.h"
#include "config/config.h"
#include "db/backlog/backlog_file.h"
#include "db/call_abandon.h"
#include "db/track_db.h"
#include "db/writer/track_writer.h"
#include "dem/dem_store.h"
#include "ntp/ntp_shm.h"
#include "receiver/gps_port.h"
#include "receiver/record_file.h"
#include "receiver/replay_source.h"

namespace tervald {

using log::Target;

namespace {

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

// The configuration file, checked, with the password kept out of core dumps.
Result<Config> load_checked_config(const Cli& cli) {
  auto loaded = load_config(cli.config);
  if (!loaded) {
    return std::move(loaded).error().context(fmt::format("failed to load config: {}", cli.config));
  }
  if (auto undumpable = make_undumpable(); !undumpable) {
    return std::move(undumpable).error().context("failed to protect the database password");
  }
  if (auto checked =
          check_config(*loaded, cli.sim ? std::string_view(*cli.sim) : loaded->gpsdevice);
      !checked) {
    return std::move(checked).error().context(fmt::format("failed to load config: {}", cli.config));
  }
  return loaded;
}

void start_logging(const Cli& cli, const Config& config) {
  log::init_logging(cli.log_level ? *cli.log_level : config.log_level);
  log::info(Target::Core, "tervald-ng {} starting", build::version_text());
  log::info(Target::Core, "config loaded from {}", cli.config);
  if (!config.database.password.empty() && readable_by_everyone(cli.config)) {
    log::warn(Target::Core,
              "config file {} can be read by every user, and it holds the database password",
              cli.config);
  }
}

// The database at start-up: connected with its tables, or unavailable, when
// the capture goes on into the backlog; or stopped by Ctrl-C on the way.
struct DatabaseStart {
  // The configuration's, with the abandon that cuts a hung call short and
  // the count of failovers.
  db::DatabaseConfig database;
  std::optional<db::TrackDb> db;
  bool unavailable = false;
  bool stopped = false;
};

// A server that cannot be reached does not stop the capture: fixes wait in
// the backlog. Refused credentials, an unknown database, a table the insert
// cannot use or a privilege the writes need and lack are a wrong
// configuration and end the start-up.
Result<DatabaseStart> connect_database(const Cli& cli, const Config& config) {
  DatabaseStart start;
  start.database = config.database;
  start.database.abandon = std::make_shared<db::CallAbandon>();
  start.database.server_use = std::make_shared<db::ServerUse>();
  db::FailureKind failure = db::FailureKind::Fatal;
  bool reached = false;
  Result<void> ready = ok();
  {
    // Start-up has no grace to give: Ctrl-C cuts a connection attempt or a
    // statement that waits on the server short at once.
    StopWatch abandon_on_stop(stop_flag(), [&start] { start.database.abandon->abandon(); });
    auto db = db::TrackDb::connect(start.database, &failure);
    if (db) {
      reached = true;
      ready = db->create_tables();
      if (ready && !cli.createtables) ready = db->check_writes();
      if (ready) start.db.emplace(std::move(*db));
    } else {
      ready = std::move(db).error();
    }
  }
  if (stop_flag().is_set() && !(ready && cli.createtables)) {
    start.stopped = true;
    return start;
  }
  if (!ready && (reached || cli.createtables || failure == db::FailureKind::Fatal ||
                 failure == db::FailureKind::Denied)) {
    return std::move(ready).error();
  }
  if (!ready) {
    log::error(Target::Db, "database unavailable: {}", ready.error().chain_text());
    log::warn(Target::Db, "capturing into the backlog until the database answers");
    start.unavailable = true;
  }
  return start;
}

// What the bytes will come from: a recorded stream, or the port, open and
// not yet looked at.
using Input = std::variant<ReplaySource, GpsPort>;

Result<Input> open_input(const Cli& cli, const Config& config) {
  if (cli.sim) {
    auto replay = ReplaySource::load(*cli.sim, config.baud, cli.simdelay);
    if (!replay) {
      return std::move(replay).error().context(
          fmt::format("failed to read sim file: {}", *cli.sim));
    }
    if (const auto len = replay->len()) {
      log::info(Target::Core, "simulation mode: {} ({} bytes, {}ms delay)", *cli.sim, *len,
                cli.simdelay);
    } else {
      log::info(Target::Core, "simulation mode: {} (stream, {}ms delay)", *cli.sim, cli.simdelay);
    }
    return Input(std::move(*replay));
  }
  log::info(Target::Core, "opening {} at {} baud", config.gpsdevice, config.baud);
  auto opened = GpsPort::open(config.gpsdevice, config.baud);
  if (!opened)
    return std::move(opened).error().context(fmt::format("failed to open {}", config.gpsdevice));
  log::info(Target::Core, "GPS capture started on {}", config.gpsdevice);
  return Input(std::move(*opened));
}

// The recording file of --record, none without it; `stopped` after Ctrl-C
// while a FIFO waited for its reader.
struct Recording {
  std::optional<RecordFile> file;
  bool stopped = false;
};

Result<Recording> open_recording(const Cli& cli, const Input& input) {
  Recording recording;
  if (!cli.record) return recording;
  // Appended to, the replayed file would feed the replay its own bytes for ever.
  if (const auto* replay = std::get_if<ReplaySource>(&input);
      replay && replay->reads(*cli.record)) {
    return Error("it is the file --sim replays")
        .context(fmt::format("failed to open record file: {}", *cli.record));
  }
  auto record = RecordFile::open_unless_stopped(*cli.record, stop_flag());
  if (!record) {
    return std::move(record).error().context(
        fmt::format("failed to open record file: {}", *cli.record));
  }
  if (!*record) {
    recording.stopped = true;
    return recording;
  }
  recording.file.emplace(std::move(**record));
  log::info(Target::Core, "recording serial data to {}", *cli.record);
  return recording;
}

// The capture's source in its mode: the replay, or the receiver detected
// and set up (or read as NMEA), which tells `status` its mode.
Result<std::unique_ptr<ByteSource>> start_source(const Cli& cli, const Config& config, Input input,
                                                 std::optional<RecordFile> record,
                                                 CaptureStatus& status) {
  if (auto* replay = std::get_if<ReplaySource>(&input)) {
    log::info(Target::Core, "running in simulation mode (NMEA)");
    return std::unique_ptr<ByteSource>(
        std::make_unique<ReplayInput>(std::move(*replay), std::move(record), cli.simdelay));
  }
  auto receiver = std::make_unique<ReceiverInput>(std::get<GpsPort>(std::move(input)),
                                                  config.gpsdevice, config.baud, cli.nmea_only,
                                                  std::move(record), status, stop_flag());
  if (auto started = receiver->start(); !started) return std::move(started).error();
  return std::unique_ptr<ByteSource>(std::move(receiver));
}

dem::DemStore open_terrain(const Config& config) {
  log::info(Target::Core, "DEM tiles: {}", config.dem.path);
  return dem::DemStore(config.dem.path);
}

// The NTP segment when the time is to be exported and it can be attached.
std::optional<ntp::NtpShm> attach_ntp(const Cli& cli, const Config& config) {
  if (!config.ntp.enable_shm) {
    log::debug(Target::Core, "NTP SHM disabled");
    return std::nullopt;
  }
  // A replay's times are the past: a clock steered by them would be wrong.
  if (cli.sim) {
    log::info(Target::Core, "NTP SHM off in simulation mode");
    return std::nullopt;
  }
  auto shm = ntp::NtpShm::attach(config.ntp.shm_unit);
  if (!shm) {
    log::warn(Target::Core, "failed to init NTP SHM: {}", shm.error().chain_text());
    return std::nullopt;
  }
  log::info(Target::Core, "NTP SHM refclock enabled (unit {})", config.ntp.shm_unit);
  return std::move(*shm);
}

db::WriterSettings writer_settings(const Config& config, const DatabaseStart& database,
                                   const CaptureStatus& status, std::unique_ptr<db::Backlog> backlog) {
  db::WriterSettings settings;
  settings.database = database.database;
  settings.plane_id = config.PlaneID;
  settings.status_text = [&status](std::uint64_t kept) { return status.text(kept); };
  settings.unavailable_at_start = database.unavailable;
  settings.backlog = std::move(backlog);
  settings.backlog_max_bytes = std::uint64_t{config.backlog.max_mb} << 20;
  return settings;
}

}  // namespace

Result<void> run_daemon(const Cli& cli) {
  auto loaded = load_checked_config(cli);
  if (!loaded) return std::move(loaded).error();
  const Config& config = *loaded;
  start_logging(cli, config);
  if (auto handler = install_ctrl_c_handler(); !handler) return handler;

  auto database = connect_database(cli, config);
  if (!database) return std::move(database).error();
  if (database->stopped) {
    if (cli.createtables) {
      log::warn(Target::Core, "--createtables: stopped before the tables were verified");
    } else {
      log::info(Target::Core, "tervald-ng shutting down (0 fixes recorded)");
    }
    return ok();
  }
  if (cli.createtables) {
    log::info(Target::Core, "--createtables: tables created, exiting");
    return ok();
  }
  std::unique_ptr<db::Backlog> backlog =
      db::open_backlog(config.backlog, config.database, config.PlaneID);

  auto input = open_input(cli, config);
  if (!input) return std::move(input).error();
  auto recording = open_recording(cli, *input);
  if (!recording) return std::move(recording).error();
  if (recording->stopped) {
    // Ctrl-C while a FIFO waited for its reader: an ordinary end.
    log::info(Target::Core, "tervald-ng shutting down (0 fixes recorded)");
    return ok();
  }
  CaptureStatus status(cli.sim ? *cli.sim : config.gpsdevice, config.PlaneID, cli.sim.has_value());
  auto source = start_source(cli, config, std::move(*input), std::move(recording->file), status);
  if (!source) return std::move(source).error();
  dem::DemStore terrain = open_terrain(config);
  std::optional<ntp::NtpShm> ntp = attach_ntp(cli, config);

  db::TrackWriter writer(writer_settings(config, *database, status, std::move(backlog)),
                         std::move(database->db));
  Capture capture(std::move(*source), std::move(terrain), std::move(ntp), config.PlaneID,
                  [&writer](gps::GpsFix fix) { writer.submit(std::move(fix)); }, status.gauges);

  const auto reading = [&] {
    return ReadingMode{status.replay(), status.ubx_mode(), cli.nmea_only};
  };
  std::optional<MetricsFile> metrics;
  if (!config.metrics.textfile.empty()) {
    metrics.emplace(config.metrics.textfile,
                    [&] { return metrics_snapshot(status.gauges, writer, reading()); });
  }
  // The server the writes go to now: after a failover, no longer the first.
  const auto server = [&hosts = config.database.hosts, &host = config.database.host,
                       use = database->database.server_use]() -> std::string {
    if (hosts.empty()) return host;
    return hosts.at(std::min(use->current.load(std::memory_order_relaxed), hosts.size() - 1));
  };
  ServiceNotifier notifier(
      {[&] { return service_state(status.gauges, writer, reading(), server()); },
       [&](std::chrono::nanoseconds limit) {
         return making_progress(status.gauges, writer, limit);
       }});
  capture.run();
  notifier.stopping();
  if (const std::uint64_t rejected = capture.finish_rejections(); rejected > 0) {
    log::info(Target::Core, "{} impossible fixes rejected", rejected);
  }
  const std::uint64_t fixes = writer.finish(grace_left());
  if (metrics) metrics->stop();
  log::info(Target::Core, "tervald-ng shutting down ({} fixes recorded)", fixes);
  // Then the NTP segment is detached, the terrain, recording and port released.
  return ok();
}

}  // namespace tervald
