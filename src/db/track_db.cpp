#include "db/track_db.h"

#include <array>
#include <optional>
#include <string>

#include "base/log.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "db/db_address.h"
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
bool names_configured_server(const DbAddress& address, const DatabaseConfig& config) {
  std::string_view host = config.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return address.host == host && address.port == config.port;
}

}  // namespace

TrackDb::TrackDb(std::unique_ptr<detail::ConnectionPool> pool) : pool_(std::move(pool)) {}
TrackDb::TrackDb(TrackDb&& other) noexcept = default;
TrackDb& TrackDb::operator=(TrackDb&& other) noexcept = default;
TrackDb::~TrackDb() = default;

Result<TrackDb> TrackDb::connect(const DatabaseConfig& config) {
  constexpr std::string_view kContext = "failed to connect to MariaDB";
  Result<DbAddress> address = parse_address(build_address(config));
  if (!address) return std::move(address).error().context(std::string(kContext));
  if (!names_configured_server(*address, config)) {
    return Error(
               "malformed database address: the host or port is misread; a '/', '?', '#' "
               "or '@' in the user, password or database must be percent-encoded")
        .context(std::string(kContext));
  }

  auto pool = std::make_unique<detail::ConnectionPool>(std::move(*address), MAX_DB_CONNECTIONS);
  if (Result<void> opened = pool->open_first(); !opened) {
    return std::move(opened).error().context(std::string(kContext));
  }
  log::info(log::Target::Db, "connected to MariaDB {}:{}/{}", config.host, config.port,
            config.database);
  return TrackDb(std::move(pool));
}

Result<void> TrackDb::create_tables() {
  if (!pool_) return closed_handle().context("failed to create TrackHistory table");
  if (Result<void> r = pool_->run(detail::kCreateTrackHistory); !r) {
    return std::move(r).error().context("failed to create TrackHistory table");
  }
  if (Result<void> r = pool_->run(detail::kCreateStatus); !r) {
    return std::move(r).error().context("failed to create Status table");
  }
  log::info(log::Target::Db, "database tables verified");
  return ok();
}

Result<void> TrackDb::insert_track(const gps::GpsFix& fix) {
  constexpr const char* kContext = "failed to insert track record";
  // UTC first, then local: two readings, both before a connection is taken.
  const MYSQL_TIME utctime = detail::to_mysql_time(utc_now());
  const MYSQL_TIME dtime = detail::to_mysql_time(local_now());
  if (!pool_) return closed_handle().context(kContext);

  // INT columns, signed; the values come from 8-bit fields.
  const auto sats = static_cast<std::int32_t>(fix.sats);
  const auto fixqual = static_cast<std::int32_t>(fix.fixqual);
  const signed char crc = fix.crc ? 1 : 0;
  // Placeholder order of kInsertTrack; latlon takes lon, lat for POINT(x y).
  std::array<MYSQL_BIND, 19> params = {
      bind_time(dtime),        bind_time(utctime),          bind_double(fix.lat),
      bind_double(fix.lon),    bind_double(fix.alt),        bind_int32(sats),
      bind_int32(fixqual),     bind_text(fix.rxname),       bind_bool(crc),
      bind_double(fix.lon),    bind_double(fix.lat),        bind_double(fix.agl),
      bind_text(fix.protocol), bind_nullable(fix.raw_nmea), bind_nullable(fix.hacc),
      bind_nullable(fix.vacc), bind_nullable(fix.speed),    bind_nullable(fix.heading),
      bind_nullable(fix.pdop),
  };
  Result<std::uint64_t> inserted = pool_->execute(Statement::InsertTrack, params);
  if (!inserted) return std::move(inserted).error().context(kContext);
  return ok();
}

Result<void> TrackDb::write_status(std::string_view text, std::string_view plane_id) {
  const MYSQL_TIME dtime = detail::to_mysql_time(local_now());
  if (!pool_) return closed_handle().context("failed to update status");

  const std::uint64_t id = STATUS_ROW_ID;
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

void TrackDb::close() {
  if (pool_) pool_->close();
}

}  // namespace tervald::db
