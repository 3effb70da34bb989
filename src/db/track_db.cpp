#include "db/track_db.h"

#include <array>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "db/db_address.h"
#include "db/migration.h"
#include "db/server_list.h"
#include "db/statements.h"
#include "db/timestamp.h"

namespace tervald::db {

namespace {

using detail::Statement;

// Input parameters for MYSQL_BIND. Every pointer must stay valid until the
// statement has executed; the callers keep the values on their stack.
MYSQL_BIND bind_of(enum_field_types type, const void* buffer, unsigned long length = 0) {
  MYSQL_BIND b{};
  b.buffer_type = type;
  b.buffer = const_cast<void*>(buffer);
  b.buffer_length = length;
  return b;
}
MYSQL_BIND bind_double(const double& v) {
  return bind_of(MYSQL_TYPE_DOUBLE, &v);
}
MYSQL_BIND bind_int32(const std::int32_t& v) {
  return bind_of(MYSQL_TYPE_LONG, &v);
}
MYSQL_BIND bind_bool(const signed char& v) {
  return bind_of(MYSQL_TYPE_TINY, &v);
}
MYSQL_BIND bind_time(const MYSQL_TIME& v) {
  return bind_of(MYSQL_TYPE_DATETIME, &v);
}
MYSQL_BIND bind_text(std::string_view v) {
  return bind_of(MYSQL_TYPE_STRING, v.data(), static_cast<unsigned long>(v.size()));
}
MYSQL_BIND bind_bytes(std::span<const unsigned char> v) {
  return bind_of(MYSQL_TYPE_BLOB, v.data(), static_cast<unsigned long>(v.size()));
}
MYSQL_BIND bind_u64(const std::uint64_t& v) {
  MYSQL_BIND b = bind_of(MYSQL_TYPE_LONGLONG, &v);
  b.is_unsigned = 1;
  return b;
}
MYSQL_BIND bind_null() {
  return bind_of(MYSQL_TYPE_NULL, nullptr);
}
MYSQL_BIND bind_nullable(const std::optional<double>& v) {
  return v ? bind_double(*v) : bind_null();
}
MYSQL_BIND bind_nullable(const std::optional<std::string>& v) {
  return v ? bind_text(std::string_view(*v)) : bind_null();
}

Error closed_handle() {
  return Error("the database handle is closed");
}

// The address is read back as a URL; a reserved character left plain in the
// user, password or database can shift the host and port. Connecting there
// would send the credentials to a host named by a piece of the password.
bool names_server(const DbAddress& address, const DbServer& server) {
  return address.host == server.host && address.port == server.port;
}

// Each configured server with its connection address, in order.
Result<std::vector<detail::PoolServer>> pool_servers(const DatabaseConfig& config) {
  Result<std::vector<DbServer>> servers = configured_servers(config);
  if (!servers) return std::move(servers).error();
  std::vector<detail::PoolServer> out;
  for (DbServer& server : *servers) {
    Result<DbAddress> address = parse_address(build_address(config_for(config, server)));
    if (!address) return std::move(address).error();
    if (!names_server(*address, server)) {
      return Error(
          "malformed database address: the host or port is misread; a '/', '?', '#' "
          "or '@' in the user, password or database must be percent-encoded");
    }
    out.push_back(detail::PoolServer{std::move(server), std::move(*address)});
  }
  return out;
}

}  // namespace

TrackDb::TrackDb(std::unique_ptr<detail::ConnectionPool> pool, std::uint64_t status_id)
    : pool_(std::move(pool)), status_id_(status_id) {}
TrackDb::TrackDb(TrackDb&& other) noexcept = default;
TrackDb& TrackDb::operator=(TrackDb&& other) noexcept = default;
TrackDb::~TrackDb() = default;

Result<TrackDb> TrackDb::connect(const DatabaseConfig& config, FailureKind* failure) {
  constexpr std::string_view kContext = "failed to connect to MariaDB";
  if (failure != nullptr) *failure = FailureKind::Fatal;
  Result<std::vector<detail::PoolServer>> servers = pool_servers(config);
  if (!servers) return std::move(servers).error().context(std::string(kContext));

  auto pool = std::make_unique<detail::ConnectionPool>(std::move(*servers), MAX_DB_CONNECTIONS);
  if (Result<void> opened = pool->open_first(); !opened) {
    if (failure != nullptr) *failure = classify_failure(pool->last_error_code());
    return std::move(opened).error().context(std::string(kContext));
  }
  if (config.hosts.empty()) {
    log::info(log::Target::Db, "connected to MariaDB {}:{}/{}", config.host, config.port,
              config.database);
  } else {
    log::info(log::Target::Db, "connected to MariaDB {}/{}", server_label(pool->current_server()),
              config.database);
  }
  return TrackDb(std::move(pool), config.status_id);
}

Result<void> TrackDb::create_tables() {
  if (!pool_) return closed_handle().context("failed to create TrackHistory table");
  if (Result<void> r = pool_->run(detail::kCreateTrackHistory); !r) {
    return std::move(r).error().context("failed to create TrackHistory table");
  }
  if (Result<void> r = pool_->run(detail::kCreateStatus); !r) {
    return std::move(r).error().context("failed to create Status table");
  }
  if (Result<void> r = detail::migrate_track_history(*pool_); !r) {
    return std::move(r).error().context("failed to migrate TrackHistory table");
  }
  log::info(log::Target::Db, "database tables verified");
  return ok();
}

namespace {

// One row's bound values; the binds point into it, so it must not move
// while they are in use.
struct TrackRow {
  MYSQL_TIME dtime{};
  MYSQL_TIME utctime{};
  std::optional<MYSQL_TIME> fix_time;
  std::int32_t sats = 0;
  std::int32_t fixqual = 0;
  signed char crc = 0;
  std::array<unsigned char, 25> latlon{};  // store_point
};

MYSQL_BIND bind_nullable(const std::optional<MYSQL_TIME>& v) {
  return v ? bind_time(*v) : bind_null();
}

// Breaks microseconds since the epoch down as a local or UTC date-time.
// The rows of a batch are a tenth of a second apart, so most share their
// second with the row before; the zone conversion is the costliest part of
// binding a row, and a zone's offset changes only on a whole second.
class DateTimes {
 public:
  explicit DateTimes(bool local) : local_(local) {}

  MYSQL_TIME at(std::int64_t unix_us) {
    std::int64_t seconds = unix_us / 1'000'000;
    std::int64_t micros = unix_us % 1'000'000;
    if (micros < 0) {
      micros += 1'000'000;
      --seconds;
    }
    if (!cached_ || seconds != seconds_) {
      const auto t = static_cast<std::time_t>(seconds);
      time_ = detail::to_mysql_time(local_ ? local_date_time(t, 0) : utc_date_time(t, 0));
      seconds_ = seconds;
      cached_ = true;
    }
    MYSQL_TIME out = time_;
    out.second_part = static_cast<unsigned long>(micros);
    return out;
  }

 private:
  bool local_;
  bool cached_ = false;
  std::int64_t seconds_ = 0;
  MYSQL_TIME time_{};
};

// The WKB of POINT(lon, lat) behind a zero SRID, as the server stores a
// geometry: bound as bytes, the row needs no POINT() call on the server.
void store_point(std::array<unsigned char, 25>& out, double lon, double lat) {
  out.fill(0);
  out[4] = 1;  // little-endian
  out[5] = 1;  // wkbPoint
  const auto put = [&](std::size_t at, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(bits >> (8 * i));
  };
  put(9, lon);
  put(17, lat);
}

}  // namespace

Result<std::uint64_t> TrackDb::insert_tracks(std::span<const gps::GpsFix> fixes) {
  constexpr const char* kContext = "failed to insert track record";
  if (!pool_) return closed_handle().context(kContext);

  // Reused between calls: the writer calls this for every batch.
  thread_local std::vector<TrackRow> rows;
  thread_local std::vector<MYSQL_BIND> params;
  std::uint64_t inserted = 0;
  // A failed call's refusals go with it: its rows are sent again, and
  // refused again, by the next call.
  refusal_ = {};
  DateTimes local_times(true), utc_times(false), fix_times(false);
  while (!fixes.empty()) {
    std::size_t n = detail::kMaxInsertRows;
    while (n > fixes.size()) n /= 2;
    rows.assign(n, TrackRow{});
    params.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const gps::GpsFix& fix = fixes[i];
      TrackRow& row = rows[i];
      row.dtime = local_times.at(fix.captured_us);
      row.utctime = utc_times.at(fix.captured_us);
      if (fix.fix_time_us) row.fix_time = fix_times.at(*fix.fix_time_us);
      // INT columns, signed; the values come from 8-bit fields.
      row.sats = static_cast<std::int32_t>(fix.sats);
      row.fixqual = static_cast<std::int32_t>(fix.fixqual);
      row.crc = fix.crc ? 1 : 0;
      store_point(row.latlon, fix.lon, fix.lat);
      // Placeholder order of kInsertTrackRow.
      const MYSQL_BIND row_params[detail::kInsertTrackParams] = {
          bind_time(row.dtime),        bind_time(row.utctime),     bind_double(fix.lat),
          bind_double(fix.lon),        bind_double(fix.alt),       bind_int32(row.sats),
          bind_int32(row.fixqual),     bind_text(fix.rxname),      bind_bool(row.crc),
          bind_bytes(row.latlon),      bind_double(fix.agl),
          bind_text(fix.protocol),     bind_nullable(fix.raw_nmea), bind_nullable(fix.hacc),
          bind_nullable(fix.vacc),     bind_nullable(fix.speed),   bind_nullable(fix.heading),
          bind_nullable(fix.pdop),     bind_nullable(row.fix_time), fix.fix_key != 0 ? bind_u64(fix.fix_key) : bind_null(),
      };
      params.insert(params.end(), std::begin(row_params), std::end(row_params));
    }
    Result<std::uint64_t> done = pool_->insert_tracks(n, params, refusal_);
    if (!done) return std::move(done).error().context(kContext);
    inserted += *done;
    fixes = fixes.subspan(n);
  }
  return inserted;
}

Result<void> TrackDb::insert_track(const gps::GpsFix& fix) {
  Result<std::uint64_t> inserted = insert_tracks(std::span(&fix, 1));
  if (!inserted) return std::move(inserted).error();
  return ok();
}

FailureKind TrackDb::last_failure() const {
  return pool_ ? classify_failure(pool_->last_error_code()) : FailureKind::Fatal;
}

Result<void> TrackDb::write_status(std::string_view text, std::string_view plane_id) {
  const MYSQL_TIME dtime = detail::to_mysql_time(local_now());
  if (!pool_) return closed_handle().context("failed to update status");

  const std::uint64_t id = status_id_;
  std::array<MYSQL_BIND, 4> update = {bind_time(dtime), bind_text(text), bind_text(plane_id),
                                      bind_u64(id)};
  Result<std::uint64_t> matched = pool_->execute(Statement::UpdateStatus, update);
  if (!matched) return std::move(matched).error().context("failed to update status");
  // Found rows, not changed rows (CLIENT_FOUND_ROWS): an existing row always
  // counts, so the INSERT only runs when the row is missing.
  if (*matched > 0) return ok();

  std::array<MYSQL_BIND, 4> insert = {bind_u64(id), bind_time(dtime), bind_text(text),
                                      bind_text(plane_id)};
  Result<std::uint64_t> inserted = pool_->execute(Statement::InsertStatus, insert);
  if (!inserted) return std::move(inserted).error().context("failed to insert status");
  return ok();
}

std::size_t TrackDb::server_count() const {
  return pool_ ? pool_->server_count() : 1;
}

void TrackDb::close() {
  if (pool_) pool_->close();
}

}  // namespace tervald::db
