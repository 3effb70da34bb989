/*
 * Writes GPS fixes and the daemon's status to MariaDB through a connection pool, adding to each
 * error a context that names the failed step. Connecting checks the configured addresses, opens a
 * first connection and hands the pool to the handle, and the later calls go through that pool. Its
 * last error code is what last_failure classifies, so it must be asked before another call is
 * made. Where tables may be missing, create_tables comes before check_writes and the inserts,
 * since a statement on a missing table cannot be prepared.
 */
#include "db/track_db.h"

#include <array>
#include <charconv>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "db/db_address.h"
#include "db/migration.h"
#include "db/server_list.h"
#include "db/statements.h"
#include "db/timestamp.h"
#include "db/track_binds.h"

namespace tervald::db {

namespace {

using detail::bind_of;
using detail::bind_text;
using detail::bind_u64;
using detail::Statement;

// The status values live on the caller's stack until the statement has run.
MYSQL_BIND bind_time(const MYSQL_TIME& v) {
  return bind_of(MYSQL_TYPE_DATETIME, &v);
}

// The answer of a handle without a pool, which is what a move leaves behind. Closing keeps the
// pool, so it does not lead here.
Error closed_handle() {
  return Error("the database handle is closed");
}

// The address is read back as a URL; a reserved character left plain in the
// user, password or database can shift the host and port. Connecting there
// would send the credentials to a host named by a piece of the password.
bool names_server(const DbAddress& address, const DbServer& server) {
  // With user tv and password 12/x left plain, the URL's authority ends at the slash: tv reads as
  // the host and 12 as the port, which does not match the configured server.
  return address.host == server.host && address.port == server.port;
}

// Each configured server with its connection address, in order.
Result<std::vector<detail::PoolServer>> pool_servers(const DatabaseConfig& config) {
  // One bad address fails the whole list, so a mistake in a later server shows at connect time and
  // not first when that server is needed.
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
    // The server is moved from only here, after the comparison above has used it.
    out.push_back(detail::PoolServer{std::move(server), std::move(*address)});
  }
  return out;
}

}  // namespace

TrackDb::TrackDb(std::unique_ptr<detail::ConnectionPool> pool, std::uint64_t status_id)
    : pool_(std::move(pool)), status_id_(status_id) {}
// The moves and the destructor are defaulted here because the header only declares ConnectionPool,
// and unique_ptr needs the complete type to delete it.
TrackDb::TrackDb(TrackDb&& other) noexcept = default;
TrackDb& TrackDb::operator=(TrackDb&& other) noexcept = default;
TrackDb::~TrackDb() = default;

Result<TrackDb> TrackDb::connect(const DatabaseConfig& config, FailureKind* failure) {
  constexpr std::string_view kContext = "failed to connect to MariaDB";
  // Set before anything can fail, so a configuration error, found before any server is contacted,
  // counts as Fatal. Only a failed opening below replaces it.
  if (failure != nullptr) *failure = FailureKind::Fatal;
  Result<std::vector<detail::PoolServer>> servers = pool_servers(config);
  if (!servers) return std::move(servers).error().context(std::string(kContext));

  auto pool = std::make_unique<detail::ConnectionPool>(std::move(*servers), MAX_DB_CONNECTIONS,
                                                       config.abandon, config.server_use);
  if (Result<void> opened = pool->open_first(); !opened) {
    // The code has to be read now: the pool ends with this call, and no handle exists yet to ask
    // for last_failure.
    if (failure != nullptr) *failure = classify_failure(pool->last_error_code());
    return std::move(opened).error().context(std::string(kContext));
  }
  // With a list of hosts, the server reached need not be the first, so its label comes from the
  // pool.
  if (config.hosts.empty()) {
    log::info(log::Target::Db, "connected to MariaDB {}:{}/{}", config.host, config.port,
              config.database);
  } else {
    log::info(log::Target::Db, "connected to MariaDB {}/{}", server_label(pool->current_server()),
              config.database);
  }
  return TrackDb(std::move(pool), config.status_id);
}

// Stops at the first failure. The migration works on TrackHistory, so it runs after the statement
// that creates it.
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

Result<void> TrackDb::check_writes() {
  if (!pool_) return closed_handle().context("failed to prepare the writes");
  Result<void> prepared = pool_->prepare_writes();
  if (prepared) return ok();
  // This reads the pool's last error code, so no other pool call may come between the failed
  // prepare and this test.
  if (last_failure() == FailureKind::Denied) {
    return std::move(prepared).error().context(
        "the database user lacks a privilege the daemon needs");
  }
  return std::move(prepared).error().context("failed to prepare the writes");
}

Result<std::uint64_t> TrackDb::insert_tracks(std::span<const gps::GpsFix> fixes) {
  constexpr const char* kContext = "failed to insert track record";
  if (!pool_) return closed_handle().context(kContext);
  // A failed call's refusals go with it: its rows are sent again, and
  // refused again, by the next call.
  refusal_ = {};
  // The result carries only the number of rows inserted. Refused rows are reported through
  // refusal_, which holds them until take_refusal hands them out or the next call clears it.
  Result<std::uint64_t> inserted = pool_->insert_tracks(fixes, refusal_);
  if (!inserted) return std::move(inserted).error().context(kContext);
  return inserted;
}

// An empty list of keys runs no query and returns an empty result. A failed query discards the
// keys found by the earlier ones.
Result<std::vector<std::uint64_t>> TrackDb::stored_keys(std::span<const std::uint64_t> keys) {
  constexpr const char* kContext = "failed to look up stored fixes";
  if (!pool_) return closed_handle().context(kContext);
  std::vector<std::uint64_t> stored;
  // Keys are numbers of our own making; a statement stays well inside any
  // max_allowed_packet.
  constexpr std::size_t kKeysPerQuery = 512;
  // For 1,100 keys this runs three queries, of 512, 512 and 76 keys. A 64-bit key has at most 20
  // digits, so with commas a full list stays under 11,000 bytes.
  for (std::size_t from = 0; from < keys.size(); from += kKeysPerQuery) {
    const std::span<const std::uint64_t> part =
        keys.subspan(from, std::min(kKeysPerQuery, keys.size() - from));
    Result<std::vector<std::string>> found = pool_->query_column(fmt::format(
        "SELECT fix_key FROM TrackHistory WHERE fix_key IN ({})", fmt::join(part, ",")));
    if (!found) return std::move(found).error().context(kContext);
    for (const std::string& text : *found) {
      std::uint64_t key = 0;
      // The column arrives as text; an entry that does not start with a number in range is left
      // out and does not fail the lookup.
      if (std::from_chars(text.data(), text.data() + text.size(), key).ec == std::errc{}) {
        stored.push_back(key);
      }
    }
  }
  return stored;
}

// Drops the count, so success can also mean that the row was skipped and not inserted.
Result<void> TrackDb::insert_track(const gps::GpsFix& fix) {
  Result<std::uint64_t> inserted = insert_tracks(std::span(&fix, 1));
  if (!inserted) return std::move(inserted).error();
  return ok();
}

FailureKind TrackDb::last_failure() const {
  return pool_ ? classify_failure(pool_->last_error_code()) : FailureKind::Fatal;
}

Result<void> TrackDb::write_status(std::string_view text, std::string_view plane_id) {
  // Taken once, so the UPDATE and a following INSERT carry the same time.
  const MYSQL_TIME dtime = to_mysql_time(local_now());
  if (!pool_) return closed_handle().context("failed to update status");

  const std::uint64_t id = status_id_;
  // The binds follow the placeholders, and the two statements differ: the id comes last here and
  // first in the INSERT.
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

// A handle without a pool reports 1, not 0.
std::size_t TrackDb::server_count() const {
  return pool_ ? pool_->server_count() : 1;
}

void TrackDb::close() {
  // The pool is closed but not released, so last_failure and server_count can still ask it
  // afterwards.
  if (pool_) pool_->close();
}

}  // namespace tervald::db
