/*
 * Runs prepared SELECTs over one MariaDB connection and hands the rows to callers as structs with
 * UTC times in microseconds. open() checks the address, connects, makes the session read-only and
 * looks up two optional columns; the resulting flags then shape the SQL of the later scans. The
 * other methods build a local Query, call run() once, then next() until it reports the end or an
 * error, reading the columns between calls. Results are not buffered, so a result must be read to
 * its end, or its statement closed, before the connection can serve the next one. Parameters are
 * bound by pointer and must stay alive until run() returns.
 */
#include "track/track_source.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <iterator>
#include <string>

#include "db/db_address.h"
#include "db/mysql_client.h"
#include "track/longitude.h"

namespace tervald::track {

namespace {

// A sort over a large table may keep the server busy before the first row.
constexpr unsigned kConnectTimeoutS = 5;
constexpr unsigned kReadTimeoutS = 300;
constexpr unsigned kWriteTimeoutS = 30;
// VARCHAR(255) in utf8mb4 takes at most 1020 bytes.
constexpr std::size_t kTextCapacity = 1024;

using db::client_error;
using db::StmtHandle;

MYSQL_TIME to_mysql_time(MicrosUtc t) { return db::to_mysql_time(civil_from_micros(t)); }

MicrosUtc from_mysql_time(const MYSQL_TIME& t) { return micros_from_civil(db::from_mysql_time(t)); }

// Selects both the type requested from the client library and the Column member that receives the
// value. An accessor of Query is meaningful only on a column of the matching kind.
enum class Kind : std::uint8_t { U64, I32, F64, Time, Text };

// One result column's buffer; the MYSQL_BIND points into it, so columns
// live in a deque and never move.
struct Column {
  Kind kind;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  double f64 = 0.0;
  MYSQL_TIME time{};
  std::array<char, kTextCapacity> text{};
  // Byte count of the current text value. text() depends on it, because the buffer may still hold
  // the tail of a longer value from an earlier row.
  unsigned long length = 0;
  // Set by each fetch. A NULL need not overwrite the value buffer, so the accessors test this flag
  // before they read.
  my_bool is_null = 0;
  // Receives the library's truncation flag for this column; next() acts on the return code of the
  // fetch instead.
  my_bool error = 0;
};

// A prepared statement with bound parameters and result columns, fetched
// unbuffered: each row comes off the socket when it is asked for.
class Query {
 public:
  // `kinds` must follow the order of the SELECT list, since columns are later addressed by index
  // alone. The addresses taken here stay valid while more columns are added, because a deque does
  // not move existing elements when it grows at the end.
  Query(MYSQL* mysql, std::vector<Kind> kinds) : mysql_(mysql) {
    for (const Kind k : kinds) {
      Column& c = columns_.emplace_back();
      c.kind = k;
      // Zeroing leaves buffer_length at 0 for numbers and times, where the library takes the size
      // from buffer_type; only text has to state its capacity.
      MYSQL_BIND b{};
      b.is_null = &c.is_null;
      b.length = &c.length;
      b.error = &c.error;
      switch (k) {
        case Kind::U64:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.u64;
          b.is_unsigned = 1;
          break;
        case Kind::I32:
          b.buffer_type = MYSQL_TYPE_LONG;
          b.buffer = &c.i32;
          break;
        case Kind::F64:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.f64;
          break;
        case Kind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &c.time;
          break;
        case Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.text.data();
          // A value over 1024 bytes makes the fetch report truncation, which next() turns into an
          // error, so a shortened text never reaches a caller.
          b.buffer_length = c.text.size();
          break;
      }
      binds_.push_back(b);
    }
  }

  // Prepares `sql`, binds `params` and executes; rows are then fetched.
  Result<void> run(std::string_view sql, std::vector<MYSQL_BIND> params) {
    stmt_.reset(mysql_stmt_init(mysql_));
    // Without a statement there is nothing but the connection to ask for the error; the steps
    // below ask the statement.
    if (!stmt_) return client_error(mysql_);
    // The chain stops at the first failing step, so the error read afterwards belongs to that
    // step. Parameter values are read during execute and may go away after run(), whereas the
    // result binds are written at every fetch and are therefore members.
    if (mysql_stmt_prepare(stmt_.get(), sql.data(), sql.size()) != 0 ||
        mysql_stmt_bind_param(stmt_.get(), params.data()) != 0 ||
        mysql_stmt_execute(stmt_.get()) != 0 ||
        mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) {
      return client_error(stmt_.get());
    }
    return ok();
  }

  // True with a row in the columns, false at the end; an error otherwise.
  Result<bool> next() {
    // Each fetch overwrites the column buffers, so a view obtained from text() is valid only until
    // the next call.
    const int rc = mysql_stmt_fetch(stmt_.get());
    if (rc == 0) return true;
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == MYSQL_DATA_TRUNCATED) return Error("a text value is longer than a column can hold");
    return client_error(stmt_.get());
  }

  // This and the following accessors map SQL NULL to nullopt. They check neither the index nor the
  // column's kind.
  std::optional<double> f64(std::size_t i) const {
    return columns_[i].is_null ? std::nullopt : std::optional<double>(columns_[i].f64);
  }
  std::optional<std::int32_t> i32(std::size_t i) const {
    return columns_[i].is_null ? std::nullopt : std::optional<std::int32_t>(columns_[i].i32);
  }
  std::optional<std::uint64_t> u64(std::size_t i) const {
    return columns_[i].is_null ? std::nullopt : std::optional<std::uint64_t>(columns_[i].u64);
  }
  std::optional<MicrosUtc> time(std::size_t i) const {
    return columns_[i].is_null ? std::nullopt
                               : std::optional<MicrosUtc>(from_mysql_time(columns_[i].time));
  }
  // Skips both the NULL check and the conversion from UTC, for columns that hold local time.
  // Callers test time(i) for NULL first.
  const MYSQL_TIME& raw_time(std::size_t i) const { return columns_[i].time; }
  std::optional<std::string_view> text(std::size_t i) const {
    if (columns_[i].is_null) return std::nullopt;
    return std::string_view(columns_[i].text.data(), columns_[i].length);
  }

 private:
  // Borrowed: the connection must outlive this object, whose statement runs on it.
  MYSQL* mysql_;
  std::deque<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
  // Declared last so that it is destroyed first, while the buffers bound to it still exist.
  StmtHandle stmt_;
};

// A plane is one exact name, as the daemon stored its PlaneID. The column's
// collation may hold "D-MIX", "d-mix" and "D-MIX " equal (utf8mb4_general_ci
// does: case-insensitive, trailing spaces padded), which would merge
// receivers whose names differ only so. The program compares the bytes it
// reads; the server compares the same way through this expression: code
// points, no padding, whatever the column's character set.
constexpr std::string_view kExactPlane = "CONVERT(rxname USING utf8mb4) COLLATE utf8mb4_nopad_bin";

// The condition on one plane, with the plane's two placeholders: the
// column's own comparison first, so that an index on rxname still finds the
// candidates, then the exact one.
std::string plane_condition() {
  return fmt::format("rxname = ? AND {} = ?", kExactPlane);
}

// Stores the address of `value`, not a copy, so the argument must live until the statement has
// executed. The const_cast only satisfies the bind's field type; parameters are read and not
// written.
MYSQL_BIND u64_param(const std::uint64_t& value) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = const_cast<std::uint64_t*>(&value);
  b.is_unsigned = 1;
  return b;
}

// Also binds by address, which is why callers keep the converted MYSQL_TIME in a named local
// instead of passing a temporary.
MYSQL_BIND time_param(const MYSQL_TIME& time) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_DATETIME;
  b.buffer = const_cast<MYSQL_TIME*>(&time);
  return b;
}

// A DATETIME written as local time, in this process's time zone. nullopt for
// a time the zone never shows.
std::optional<MicrosUtc> from_local_mysql_time(const MYSQL_TIME& t) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = static_cast<int>(t.year) - 1900;
  tm.tm_mon = static_cast<int>(t.month) - 1;
  tm.tm_mday = static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  // A negative value lets mktime work out whether daylight saving applies on that date. A fixed 0
  // or 1 would put times in the other part of the year off by the daylight saving shift.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  // std::tm has no fraction, so the microseconds are added after the conversion: 10 s with a
  // second_part of 250000 gives 10,250,000.
  return static_cast<MicrosUtc>(secs) * 1'000'000 + static_cast<MicrosUtc>(t.second_part);
}

// Rows of the recent-fix scan per step back through the primary key.
constexpr std::uint64_t kScanBlock = 100'000;

// The size travels in buffer_length, so the text needs no terminator. The string must stay alive
// and unchanged until execution.
MYSQL_BIND text_param(const std::string& text) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(text.data());
  b.buffer_length = text.size();
  return b;
}

// Parameters of a range: plane twice, from, to. The values live in `range`
// and `times`, which outlive the execution.
std::vector<MYSQL_BIND> range_params(const RowRange& range, std::array<MYSQL_TIME, 2>& times) {
  times = {to_mysql_time(range.from), to_mysql_time(range.to)};
  std::vector<MYSQL_BIND> params(4);
  params[0] = text_param(range.plane);
  params[1] = text_param(range.plane);
  // Slots 2 and 3 fill the BETWEEN that follows plane_condition() in the range queries. BETWEEN
  // includes both ends, so a row exactly at range.to belongs to the range.
  for (std::size_t i = 0; i < 2; ++i) {
    params[i + 2].buffer_type = MYSQL_TYPE_DATETIME;
    params[i + 2].buffer = &times[i];
  }
  return params;
}

// The address is read back as a URL: a reserved character left plain in the
// password could shift the host and port, and the credentials would go to a
// host named by a piece of the password.
bool names_configured_server(const db::DbAddress& address, const db::DatabaseConfig& config) {
  // An IPv6 host may be configured in URL brackets; "[::1]" is compared as "::1".
  std::string_view host = config.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return address.host == host && address.port == config.port;
}

// The server's own geometry value (a 4-byte SRID, then well-known binary)
// of a point as "POINT(x y)" in `out`, which keeps its capacity from row to
// row; nothing for any other geometry. Read here rather than by ST_AsText:
// it spares the server a conversion per row and keeps every digit of the
// doubles.
void read_point_wkt(const std::optional<std::string_view>& value, std::optional<std::string>& out) {
  // 25 bytes: SRID, byte-order flag, geometry type, x and y. The exact size test is what keeps the
  // fixed offsets below within the value; NULL or any other size leaves `p` null.
  constexpr std::size_t kPointBytes = 4 + 1 + 4 + 8 + 8;
  const auto* p = value && value->size() == kPointBytes
                      ? reinterpret_cast<const unsigned char*>(value->data()) + 4
                      : nullptr;
  // Well-known binary starts with its byte order: 1 is little-endian, 0 big-endian.
  const bool little = p != nullptr && p[0] == 1;
  // Builds the number by shifts, so the result does not depend on the host's byte order. Type 1
  // comes out of 01 00 00 00 when `little` is set and out of 00 00 00 01 when it is not.
  auto u32 = [&](const unsigned char* b) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[little ? i : 3 - i]) << (8 * i);
    return v;
  };
  // The null test must come first, since u32 would read through `p`.
  if (p == nullptr || u32(p + 1) != 1) {  // not a Point
    out.reset();
    return;
  }
  auto f64 = [&](const unsigned char* b) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(b[little ? i : 7 - i]) << (8 * i);
    double v = 0;
    // Copying the bits reinterprets them as a double without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  std::string& text = out ? *out : out.emplace();
  text.clear();
  // x follows the flag and the type at offset 5, y comes 8 bytes later. "{}" writes the shortest
  // digits that read back as the same double, for example POINT(8.5 50.25).
  fmt::format_to(std::back_inserter(text), "POINT({} {})", f64(p + 5), f64(p + 13));
}

// A text column into `out`, which keeps its capacity from row to row.
void read_text(const std::optional<std::string_view>& value, std::optional<std::string>& out) {
  // A NULL also gives up the string's storage, so capacity carries over only between consecutive
  // rows that have a value.
  if (!value) {
    out.reset();
  } else if (out) {
    out->assign(*value);
  } else {
    out.emplace(*value);
  }
}

}  // namespace

TrackSource::TrackSource(TrackSource&&) noexcept = default;
TrackSource& TrackSource::operator=(TrackSource&&) noexcept = default;
TrackSource::~TrackSource() = default;

Result<TrackSource> TrackSource::open(const db::DatabaseConfig& config) {
  auto fail = [](Error e) { return std::move(e).context("failed to connect to MariaDB"); };
  Result<db::DbAddress> address = db::parse_address(db::build_address(config));
  if (!address) return fail(std::move(address).error());
  // Tested before open_client, so a mismatch ends the attempt before anything is sent.
  if (!names_configured_server(*address, config)) {
    return fail(Error(
        "the address read back names another server: percent-encode '/', '?', '#' and '@' in "
        "the user, password and database"));
  }

  Result<db::MysqlHandle> opened =
      db::open_client(*address, {kConnectTimeoutS, kReadTimeoutS, kWriteTimeoutS});
  if (!opened) return fail(std::move(opened).error());
  db::MysqlHandle mysql = std::move(*opened);
  // This program only reads: the server refuses any write in this session.
  const std::string_view read_only = "SET SESSION TRANSACTION READ ONLY";
  if (mysql_real_query(mysql.get(), read_only.data(), read_only.size()) != 0) {
    return fail(client_error(mysql.get()));
  }

  // Which columns the table has, once: fix_time came with a later daemon.
  Query columns(mysql.get(), {Kind::Text});
  const std::string_view sql =
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'TrackHistory'";
  if (auto r = columns.run(sql, {}); !r) {
    return std::move(r).error().context("could not read the columns of TrackHistory");
  }
  bool any = false;
  bool fix_time = false;
  bool fix_key = false;
  while (true) {
    Result<bool> row = columns.next();
    if (!row) return std::move(row).error().context("could not read the columns of TrackHistory");
    if (!*row) break;
    // An existing table lists at least one column, so a result without rows means that this
    // account sees no such table in the current database.
    any = true;
    if (columns.text(0) == std::optional<std::string_view>("fix_time")) fix_time = true;
    if (columns.text(0) == std::optional<std::string_view>("fix_key")) fix_key = true;
  }
  if (!any) return Error(fmt::format("no TrackHistory table in database {}", config.database));
  return TrackSource(std::move(mysql), fix_time, fix_key);
}

namespace {

// The row's ordering time, as an SQL expression fixed by the table's columns.
std::string_view time_expr(bool has_fix_time) {
  // Rows without a fix_time fall back to utctime, so old and new rows sort on one scale. Naming
  // fix_time in a table that lacks it would make the prepare fail, hence the flag.
  return has_fix_time ? "COALESCE(fix_time, utctime)" : "utctime";
}

}  // namespace

Result<void> TrackSource::scan_points(const std::function<bool(const FlightPoint&)>& sink) {
  const std::string_view t = time_expr(has_fix_time_);
  // Sorting on the exact name keeps each plane's rows together. Sorted on rxname itself, "D-MIX"
  // and "d-mix" could interleave under a collation that holds them equal. The id settles equal
  // times.
  const std::string sql = fmt::format(
      "SELECT rxname, {0}, lat, lon, alt, agl FROM TrackHistory "
      "WHERE rxname IS NOT NULL AND {0} IS NOT NULL AND lat IS NOT NULL AND lon IS NOT NULL "
      "ORDER BY {1}, {0}, id",
      t, kExactPlane);
  Query q(mysql_.get(), {Kind::Text, Kind::Time, Kind::F64, Kind::F64, Kind::F64, Kind::F64});
  if (auto r = q.run(sql, {}); !r) return std::move(r).error().context("could not read TrackHistory");
  // Reused for every row, and its rxname points into the query's buffer. A sink that keeps a name
  // beyond its call must copy it.
  FlightPoint p;
  while (true) {
    Result<bool> row = q.next();
    if (!row) return std::move(row).error().context("could not read TrackHistory");
    if (!*row) return ok();
    // The dereferences down to lon rely on the IS NOT NULL conditions in the SQL; dropping one
    // there would make them undefined for a NULL. alt and agl are not filtered and stay optional.
    p.rxname = *q.text(0);
    p.time = *q.time(1);
    p.lat = *q.f64(2);
    p.lon = *q.f64(3);
    p.alt = q.f64(4);
    p.agl = q.f64(5);
    // Stopping early counts as success; the unread rows are given up when `q` closes its
    // statement.
    if (!sink(p)) return ok();
  }
}

Result<RangeSummary> TrackSource::summarize(const RowRange& range) {
  const std::string_view t = time_expr(has_fix_time_);
  const std::string sql = fmt::format(
      "SELECT COUNT(*), MIN({0}), MAX({0}), MIN(lat), MAX(lat), MIN(lon), MAX(lon), "
      "MIN(alt), MAX(alt), MIN(alt - agl), MAX(alt - agl), MAX(agl), "
      "MIN(IF(lon < 0, lon + 360, lon)), MAX(IF(lon < 0, lon + 360, lon)) FROM TrackHistory "
      "WHERE {1} AND {0} BETWEEN ? AND ? AND lat IS NOT NULL AND lon IS NOT NULL",
      t, plane_condition());
  std::vector<Kind> kinds = {Kind::U64, Kind::Time, Kind::Time};
  // Extends the three kinds to the 14 selected columns, with indexes 3 to 13 as doubles. A column
  // added to the SELECT needs this count changed too.
  kinds.resize(14, Kind::F64);
  Query q(mysql_.get(), kinds);
  std::array<MYSQL_TIME, 2> times{};
  auto fail = [](Error e) { return std::move(e).context("could not read TrackHistory"); };
  if (auto r = q.run(sql, range_params(range, times)); !r) return fail(std::move(r).error());
  Result<bool> row = q.next();
  if (!row) return fail(std::move(row).error());
  RangeSummary s;
  if (!*row) return s;
  s.rows = q.u64(0).value_or(0);
  // An aggregate without GROUP BY returns one row even when nothing matches, with a count of 0 and
  // NULL bounds. The dereferences below are valid only behind this test.
  if (s.rows > 0) {
    s.first = *q.time(1);
    s.last = *q.time(2);
    s.min_lat = *q.f64(3);
    s.max_lat = *q.f64(4);
    // Passes the bounds both as stored and with negative longitudes moved up by 360. A track from
    // 179 to -179 spans -179 to 179 in the first form but 179 to 181 in the second.
    const LonWindow lon = lon_window(*q.f64(5), *q.f64(6), *q.f64(12), *q.f64(13));
    s.min_lon = lon.west;
    s.max_lon = lon.east;
    s.min_alt = q.f64(7).value_or(0.0);
    s.max_alt = q.f64(8).value_or(0.0);
    // Ground height is alt minus agl. When no row has both, the two ground bounds fall back to the
    // lowest altitude.
    s.min_ground = q.f64(9).value_or(s.min_alt);
    s.max_ground = q.f64(10).value_or(s.min_alt);
    s.max_agl = q.f64(11).value_or(0.0);
  }
  while (true) {  // drain, so the connection is ready for the next statement
    Result<bool> more = q.next();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
  }
  return s;
}

Result<void> TrackSource::read_range(const RowRange& range, bool with_wkt,
                                     const std::function<bool(const TrackRow&)>& sink) {
  const std::string_view t = time_expr(has_fix_time_);
  // A missing column is selected as NULL so that the later ones keep their positions, and the
  // optional latlon comes last for the same reason. The indexes below therefore hold for every
  // table layout.
  const std::string sql = fmt::format(
      "SELECT id, {0}, dtime, utctime, {1}, lat, lon, alt, sats, fixqual, filename, rxname, "
      "crc, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop, {2}{3} FROM TrackHistory "
      "WHERE {4} AND {0} BETWEEN ? AND ? AND lat IS NOT NULL AND lon IS NOT NULL "
      "ORDER BY {0}, id",
      t, has_fix_time_ ? "fix_time" : "NULL", has_fix_key_ ? "fix_key" : "NULL",
      with_wkt ? ", latlon" : "", plane_condition());
  // One kind per selected column, 23 with latlon. Without it the statement returns 22 columns and
  // the last bind goes unused.
  Query q(mysql_.get(),
          {Kind::U64, Kind::Time, Kind::Time, Kind::Time, Kind::Time, Kind::F64, Kind::F64,
           Kind::F64, Kind::I32, Kind::I32, Kind::Text, Kind::Text, Kind::I32, Kind::F64,
           Kind::Text, Kind::Text, Kind::F64, Kind::F64, Kind::F64, Kind::F64, Kind::F64,
           Kind::U64, Kind::Text});
  std::array<MYSQL_TIME, 2> times{};
  auto fail = [](Error e) { return std::move(e).context("could not read TrackHistory"); };
  if (auto r = q.run(sql, range_params(range, times)); !r) return fail(std::move(r).error());
  // One row object serves the whole scan so that its strings can reuse their storage. The sink
  // must copy whatever it wants to keep.
  TrackRow row;
  while (true) {
    Result<bool> more = q.next();
    if (!more) return fail(std::move(more).error());
    if (!*more) return ok();
    row.id = q.u64(0).value_or(0);
    // Present in every row, since BETWEEN is not true for a NULL time.
    row.time = *q.time(1);
    row.dtime = q.time(2);
    row.utctime = q.time(3);
    row.fix_time = q.time(4);
    row.lat = *q.f64(5);
    row.lon = *q.f64(6);
    row.alt = q.f64(7);
    row.sats = q.i32(8);
    row.fixqual = q.i32(9);
    read_text(q.text(10), row.filename);
    row.rxname = q.text(11).value_or("");
    const auto crc = q.i32(12);
    // Keeps three states apart: NULL stays empty, 0 is false, any other number is true.
    row.crc = crc ? std::optional<bool>(*crc != 0) : std::nullopt;
    row.agl = q.f64(13);
    read_text(q.text(14), row.protocol);
    read_text(q.text(15), row.raw_nmea);
    row.hacc = q.f64(16);
    row.vacc = q.f64(17);
    row.speed = q.f64(18);
    row.heading = q.f64(19);
    row.pdop = q.f64(20);
    row.fix_key = q.u64(21);
    // The test is needed because an unfetched column 22 keeps its null flag at 0 and would pass
    // for an empty text.
    if (with_wkt) read_point_wkt(q.text(22), row.latlon);
    if (!sink(row)) return ok();
  }
}

Result<std::vector<StatusRow>> TrackSource::read_status() {
  Query q(mysql_.get(), {Kind::U64, Kind::Time, Kind::Text, Kind::Text});
  auto fail = [](Error e) { return std::move(e).context("could not read Status"); };
  const std::string_view sql = "SELECT id, dtime, status, PlaneID FROM Status ORDER BY id LIMIT 10000";
  if (auto r = q.run(sql, {}); !r) return fail(std::move(r).error());
  std::vector<StatusRow> rows;
  while (true) {
    Result<bool> more = q.next();
    if (!more) return fail(std::move(more).error());
    if (!*more) return rows;
    StatusRow row;
    row.id = q.u64(0).value_or(0);
    // time(1) serves only as the NULL test here; its value would treat the local time as UTC.
    if (q.time(1)) row.written = from_local_mysql_time(q.raw_time(1));
    if (auto text = q.text(2)) row.text = std::string(*text);
    row.plane = std::string(q.text(3).value_or(""));
    // A NULL or empty PlaneID is replaced by the name that the status text yields.
    if (row.plane.empty() && row.text) row.plane = plane_of_status_text(*row.text);
    rows.push_back(std::move(row));
  }
}

Result<std::vector<PlaneFixes>> TrackSource::recent_fixes(MicrosUtc window_start,
                                                          MicrosUtc hour_start) {
  auto fail = [](Error e) { return std::move(e).context("could not read TrackHistory"); };
  std::uint64_t top = 0;
  {
    // The inner scope closes this statement before the block scan starts. MAX(id) is NULL for an
    // empty table, which leaves `top` at 0 and skips the scan.
    Query q(mysql_.get(), {Kind::U64});
    if (auto r = q.run("SELECT MAX(id) FROM TrackHistory", {}); !r) return fail(std::move(r).error());
    Result<bool> row = q.next();
    if (!row) return fail(std::move(row).error());
    if (*row) top = q.u64(0).value_or(0);
    while (true) {
      Result<bool> more = q.next();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
    }
  }
  struct Found {
    PlaneFixes fixes;
    std::uint64_t lo = 0;  // the block that holds the newest fix
    std::uint64_t hi = 0;
  };
  // Keyed by the bytes of the name, which matches the grouping in the SQL and returns the planes
  // in byte order.
  std::map<std::string, Found> planes;
  const MYSQL_TIME window = to_mysql_time(window_start);
  const MYSQL_TIME hour = to_mysql_time(hour_start);
  // The hour is the first placeholder because it appears in the SELECT list. COUNT ignores the
  // NULLs from IF and so counts only fixes since the hour. WHERE has already dropped rows before
  // the window, so hour_start must not be earlier than window_start for a full count.
  const std::string sql = fmt::format(
      "SELECT {0}, MAX(utctime), COUNT(IF(utctime >= ?, 1, NULL)) FROM TrackHistory "
      "WHERE id BETWEEN ? AND ? AND utctime >= ? AND rxname IS NOT NULL GROUP BY {0}",
      kExactPlane);
  std::uint64_t hi = top;
  while (hi > 0) {
    // The comparison prevents unsigned wraparound in the last block. With a top of 250,000 the
    // blocks are 150,001 to 250,000, then 50,001 to 150,000, then 1 to 50,000.
    const std::uint64_t lo = hi > kScanBlock ? hi - kScanBlock + 1 : 1;
    Query q(mysql_.get(), {Kind::Text, Kind::Time, Kind::U64});
    if (auto r = q.run(sql, {time_param(hour), u64_param(lo), u64_param(hi), time_param(window)});
        !r) {
      return fail(std::move(r).error());
    }
    bool any = false;
    while (true) {
      Result<bool> more = q.next();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      any = true;
      const std::string plane(q.text(0).value_or(""));
      const MicrosUtc last = *q.time(1);
      Found& f = planes[plane];
      f.fixes.plane = plane;
      // A plane may appear in several blocks, so its counts add up.
      f.fixes.last_hour += q.u64(2).value_or(0);
      // `hi` is 0 only for a new entry. On equal times the block visited first stays, which is the
      // one with the higher ids.
      if (f.hi == 0 || last > f.fixes.last_fix) {
        f.fixes.last_fix = last;
        f.lo = lo;
        f.hi = hi;
      }
    }
    if (!any) break;
    // Continues directly below this block; after the block that starts at id 1 this gives 0 and
    // ends the loop.
    hi = lo - 1;
  }

  // The ground speed of each plane's newest fix, from the block that has it.
  const std::string speed_sql = fmt::format(
      "SELECT speed FROM TrackHistory WHERE id BETWEEN ? AND ? AND {} AND utctime = ? "
      "ORDER BY id DESC LIMIT 1",
      plane_condition());
  std::vector<PlaneFixes> out;
  for (auto& [plane, f] : planes) {
    Query q(mysql_.get(), {Kind::F64});
    const MYSQL_TIME at = to_mysql_time(f.fixes.last_fix);
    // The id bounds confine the search to the block noted for this plane. If several rows share
    // the newest time, the highest id supplies the speed.
    if (auto r = q.run(speed_sql, {u64_param(f.lo), u64_param(f.hi), text_param(plane),
                                   text_param(plane), time_param(at)});
        !r) {
      return fail(std::move(r).error());
    }
    while (true) {
      Result<bool> more = q.next();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      f.fixes.last_speed = q.f64(0);
    }
    out.push_back(std::move(f.fixes));
  }
  return out;
}

Result<std::vector<std::string>> TrackSource::near_names(const std::string& plane) {
  // `plane` is bound twice: the first comparison uses the column's collation, the second removes
  // the exact name. A collation as strict as the exact comparison yields an empty list.
  const std::string sql = fmt::format(
      "SELECT DISTINCT {0} FROM TrackHistory WHERE rxname = ? AND {0} <> ? ORDER BY {0} LIMIT 5",
      kExactPlane);
  Query q(mysql_.get(), {Kind::Text});
  auto fail = [](Error e) { return std::move(e).context("could not read TrackHistory"); };
  if (auto r = q.run(sql, {text_param(plane), text_param(plane)}); !r) {
    return fail(std::move(r).error());
  }
  std::vector<std::string> names;
  while (true) {
    Result<bool> row = q.next();
    if (!row) return fail(std::move(row).error());
    if (!*row) return names;
    names.emplace_back(q.text(0).value_or(""));
  }
}

Result<std::uint64_t> TrackSource::first_id_since(MicrosUtc window_start) {
  auto fail = [](Error e) { return std::move(e).context("could not read TrackHistory"); };
  std::uint64_t top = 0;
  {
    Query q(mysql_.get(), {Kind::U64});
    if (auto r = q.run("SELECT MAX(id) FROM TrackHistory", {}); !r) return fail(std::move(r).error());
    while (true) {
      Result<bool> more = q.next();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      top = q.u64(0).value_or(0);
    }
  }
  const MYSQL_TIME window = to_mysql_time(window_start);
  // Result when no row falls in the window: one past the newest id, so reading from there finds
  // only rows added later.
  std::uint64_t first = top + 1;
  for (std::uint64_t hi = top; hi > 0;) {
    const std::uint64_t lo = hi > kScanBlock ? hi - kScanBlock + 1 : 1;
    Query q(mysql_.get(), {Kind::U64});
    if (auto r = q.run("SELECT MIN(id) FROM TrackHistory WHERE id BETWEEN ? AND ? AND utctime >= ?",
                       {u64_param(lo), u64_param(hi), time_param(window)});
        !r) {
      return fail(std::move(r).error());
    }
    std::optional<std::uint64_t> found;
    while (true) {
      Result<bool> more = q.next();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      // MIN over no matching rows is one row holding NULL, so `found` stays empty and the scan
      // ends.
      found = q.u64(0);
    }
    if (!found) break;
    // Each block lies below the previous one, so the latest find is the lowest. If all rows from
    // id 140,000 up to a top of 250,000 qualify, the finds are 150,001, then 140,000.
    first = *found;
    hi = lo - 1;
  }
  return top == 0 ? 0 : first;
}

Result<TrackSource::ReadAfter> TrackSource::read_after(
    std::uint64_t after_id, std::uint64_t limit, const std::function<void(const LivePoint&)>& sink) {
  auto fail = [](Error e) { return std::move(e).context("could not read TrackHistory"); };
  Query q(mysql_.get(), {Kind::U64, Kind::Text, Kind::Time, Kind::F64, Kind::F64, Kind::F64,
                         Kind::F64, Kind::F64, Kind::F64});
  const std::string_view sql =
      "SELECT id, rxname, utctime, lat, lon, alt, agl, speed, heading FROM TrackHistory "
      "WHERE id > ? ORDER BY id LIMIT ?";
  if (auto r = q.run(sql, {u64_param(after_id), u64_param(limit)}); !r) {
    return fail(std::move(r).error());
  }
  // Starting from after_id returns the caller's position unchanged when there is nothing new.
  ReadAfter read{0, after_id};
  LivePoint p;
  while (true) {
    Result<bool> more = q.next();
    if (!more) return fail(std::move(more).error());
    if (!*more) return read;
    ++read.rows;
    read.last_id = q.u64(0).value_or(read.last_id);
    // Filtered here and not in the SQL, so that skipped rows still count and move last_id forward.
    // If 30 of 100 rows lack a position, `rows` is 100 and the sink is called at most 70 times.
    if (!q.text(1) || !q.time(2) || !q.f64(3) || !q.f64(4)) continue;
    p.id = read.last_id;
    // Points into the column buffer and is valid only during the sink call.
    p.rxname = *q.text(1);
    p.utctime = *q.time(2);
    p.lat = *q.f64(3);
    p.lon = *q.f64(4);
    p.alt = q.f64(5);
    p.agl = q.f64(6);
    p.speed = q.f64(7);
    p.heading = q.f64(8);
    sink(p);
  }
}

}  // namespace tervald::track
