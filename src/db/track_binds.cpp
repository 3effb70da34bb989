/*
 * Turns a batch of GPS fixes into MariaDB input binds for the TrackHistory insert, in two layouts:
 * RowBinds appends one group of binds per fix, while ColumnBinds makes one bind per placeholder
 * over arrays with an entry per fix. Both break times down through DateTimes and encode the
 * position with store_point, so the two layouts carry the same values. The binds hold pointers
 * into the fixes and into the vectors of the filling object. Neither may change or go away, and
 * fill may not run again on that object, until the statement has executed.
 */
#include "db/track_binds.h"

#include <bit>
#include <ctime>
#include <optional>
#include <string>

#include "db/mysql_client.h"
#include "db/timestamp.h"

namespace tervald::db::detail {

namespace {

// The type alone makes the parameter NULL, so there is no buffer to keep alive.
MYSQL_BIND bind_null() {
  return bind_of(MYSQL_TYPE_NULL, nullptr);
}
// Binds the address of the double inside the optional. The parameter is a reference for that
// reason: a copy would be gone before the statement runs.
MYSQL_BIND bind_nullable(const std::optional<double>& v) {
  return v ? bind_of(MYSQL_TYPE_DOUBLE, &*v) : bind_null();
}
// A present but empty text still binds as text, with length 0; NULL is kept for a missing one.
MYSQL_BIND bind_nullable(const std::optional<std::string>& v) {
  return v ? bind_text(std::string_view(*v)) : bind_null();
}

// Breaks microseconds since the epoch down as a local or UTC date-time.
// The rows of a batch are a tenth of a second apart, so most share their
// second with the row before; the zone conversion is the costliest part of
// binding a row, and a zone's offset changes only on a whole second.
class DateTimes {
 public:
  explicit DateTimes(bool local) : local_(local) {}

  // The whole second goes through the cache; the remainder, 0 to 999,999, is added to the result
  // afterwards.
  MYSQL_TIME at(std::int64_t unix_us) {
    std::int64_t seconds = unix_us / 1'000'000;
    std::int64_t micros = unix_us % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 it
    // gives second 0 and micros -1; borrowing a second turns that into second -1 and micros
    // 999,999.
    if (micros < 0) {
      micros += 1'000'000;
      --seconds;
    }
    // Without cached_, a first time within second 0 would match the initial seconds_ and return an
    // empty date.
    if (!cached_ || seconds != seconds_) {
      const auto t = static_cast<std::time_t>(seconds);
      time_ = to_mysql_time(local_ ? local_date_time(t, 0) : utc_date_time(t, 0));
      seconds_ = seconds;
      cached_ = true;
    }
    // The fraction goes into a copy, so time_ stays a whole second that the next row can reuse.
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

// The 25 bytes are 4 of SRID, 1 of byte order, 4 of geometry type and 8 for each coordinate. The
// zero fill supplies the SRID and the upper three bytes of the type.
void store_point(StoredPoint& out, double lon, double lat) {
  out.fill(0);
  out[4] = 1;  // little-endian
  out[5] = 1;  // wkbPoint
  const auto put = [&](std::size_t at, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // Shifting yields the lowest byte first on any host, which keeps the bytes in step with the
    // order flag at offset 4. For 1.0, whose bits are 0x3FF0000000000000, the last two bytes
    // written are F0 and 3F.
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(bits >> (8 * i));
  };
  put(9, lon);
  put(17, lat);
}

char indicator(bool present) {
  return present ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL;
}

// With no indicator array, every row of the column counts as present.
MYSQL_BIND column(enum_field_types type, const void* values, const char* indicators = nullptr) {
  MYSQL_BIND b = bind_of(type, values);
  b.u.indicator = const_cast<char*>(indicators);
  return b;
}

// The bind keeps the address of the lengths, so the vector must not be resized afterwards.
MYSQL_BIND sized_column(enum_field_types type, const void* pointers, std::vector<unsigned long>& lengths,
                        const char* indicators = nullptr) {
  MYSQL_BIND b = column(type, pointers, indicators);
  b.length = lengths.data();
  return b;
}

// An absent value overwrites its slot with 0.0, so nothing of an earlier batch lingers; the
// indicator is what makes it NULL.
void put(std::vector<double>& values, std::vector<char>& indicators, std::size_t i,
         const std::optional<double>& v) {
  values[i] = v.value_or(0.0);
  indicators[i] = indicator(v.has_value());
}

}  // namespace

std::span<MYSQL_BIND> RowBinds::fill(std::span<const gps::GpsFix> fixes) {
  // A converter remembers a single second in a single zone, so each of the three time columns gets
  // its own. They live for one call, which drops the cached seconds between batches.
  DateTimes local_times(true), utc_times(false), fix_times(false);
  // All rows exist before the loop because the binds take addresses inside them; growing rows_
  // along the way would move them.
  rows_.assign(fixes.size(), Row{});
  binds_.clear();
  binds_.reserve(fixes.size() * kInsertTrackParams);
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    const gps::GpsFix& fix = fixes[i];
    Row& row = rows_[i];
    row.dtime = local_times.at(fix.captured_us);
    row.utctime = utc_times.at(fix.captured_us);
    if (fix.fix_time_us) row.fix_time = fix_times.at(*fix.fix_time_us);
    // INT columns, signed; the values come from 8-bit fields.
    row.sats = static_cast<std::int32_t>(fix.sats);
    row.fixqual = static_cast<std::int32_t>(fix.fixqual);
    row.crc = fix.crc ? 1 : 0;
    store_point(row.latlon, fix.lon, fix.lat);
    // Placeholder order of kInsertTrackRow.
    const MYSQL_BIND row_binds[kInsertTrackParams] = {
        bind_of(MYSQL_TYPE_DATETIME, &row.dtime),
        bind_of(MYSQL_TYPE_DATETIME, &row.utctime),
        bind_of(MYSQL_TYPE_DOUBLE, &fix.lat),
        bind_of(MYSQL_TYPE_DOUBLE, &fix.lon),
        bind_of(MYSQL_TYPE_DOUBLE, &fix.alt),
        bind_of(MYSQL_TYPE_LONG, &row.sats),
        bind_of(MYSQL_TYPE_LONG, &row.fixqual),
        bind_text(fix.rxname),
        bind_of(MYSQL_TYPE_TINY, &row.crc),
        bind_of(MYSQL_TYPE_BLOB, row.latlon.data(), static_cast<unsigned long>(row.latlon.size())),
        bind_of(MYSQL_TYPE_DOUBLE, &fix.agl),
        bind_text(fix.protocol),
        bind_nullable(fix.raw_nmea),
        bind_nullable(fix.hacc),
        bind_nullable(fix.vacc),
        bind_nullable(fix.speed),
        bind_nullable(fix.heading),
        bind_nullable(fix.pdop),
        fix.fix_time_us ? bind_of(MYSQL_TYPE_DATETIME, &row.fix_time) : bind_null(),
        fix.fix_key != 0 ? bind_u64(fix.fix_key) : bind_null(),
    };
    // This copies the binds, not the values. Their pointers lead to row and fix, so they outlast
    // the local array.
    binds_.insert(binds_.end(), std::begin(row_binds), std::end(row_binds));
  }
  return binds_;
}

// Sizes the buffers first, fills them row by row and takes their addresses for the binds last,
// since a later resize could move them.
std::span<MYSQL_BIND> ColumnBinds::fill(std::span<const gps::GpsFix> fixes) {
  const std::size_t n = fixes.size();
  DateTimes local_times(true), utc_times(false), fix_times(false);
  for (TimeColumn* c : {&dtime_, &utctime_, &fix_time_}) {
    c->values.resize(n);
    c->pointers.resize(n);
    for (std::size_t i = 0; i < n; ++i) c->pointers[i] = &c->values[i];
  }
  for (auto* v : {&lat_, &lon_, &alt_, &agl_, &hacc_, &vacc_, &speed_, &heading_, &pdop_}) {
    v->resize(n);
  }
  sats_.resize(n);
  fixqual_.resize(n);
  crc_.resize(n);
  latlon_.resize(n);
  latlon_ptr_.resize(n);
  for (auto* v : {&rxname_, &protocol_, &raw_nmea_}) v->resize(n);
  for (auto* v : {&rxname_len_, &protocol_len_, &raw_nmea_len_}) v->resize(n);
  // The length is the same for each point, but a bulk execution reads one length per row.
  latlon_len_.assign(n, static_cast<unsigned long>(StoredPoint{}.size()));
  fix_key_.resize(n);
  for (auto* v : {&raw_nmea_ind_, &hacc_ind_, &vacc_ind_, &speed_ind_, &heading_ind_, &pdop_ind_,
                  &fix_time_ind_, &fix_key_ind_}) {
    v->resize(n);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const gps::GpsFix& fix = fixes[i];
    dtime_.values[i] = local_times.at(fix.captured_us);
    utctime_.values[i] = utc_times.at(fix.captured_us);
    // The vectors keep old contents between batches, so a missing receiver time clears its slot.
    fix_time_.values[i] = fix.fix_time_us ? fix_times.at(*fix.fix_time_us) : MYSQL_TIME{};
    fix_time_ind_[i] = indicator(fix.fix_time_us.has_value());
    lat_[i] = fix.lat;
    lon_[i] = fix.lon;
    alt_[i] = fix.alt;
    agl_[i] = fix.agl;
    sats_[i] = static_cast<std::int32_t>(fix.sats);
    fixqual_[i] = static_cast<std::int32_t>(fix.fixqual);
    crc_[i] = fix.crc ? 1 : 0;
    store_point(latlon_[i], fix.lon, fix.lat);
    latlon_ptr_[i] = latlon_[i].data();
    rxname_[i] = fix.rxname.data();
    rxname_len_[i] = static_cast<unsigned long>(fix.rxname.size());
    protocol_[i] = fix.protocol.data();
    protocol_len_[i] = static_cast<unsigned long>(fix.protocol.size());
    raw_nmea_[i] = fix.raw_nmea ? fix.raw_nmea->data() : "";
    raw_nmea_len_[i] = fix.raw_nmea ? static_cast<unsigned long>(fix.raw_nmea->size()) : 0;
    raw_nmea_ind_[i] = indicator(fix.raw_nmea.has_value());
    put(hacc_, hacc_ind_, i, fix.hacc);
    put(vacc_, vacc_ind_, i, fix.vacc);
    put(speed_, speed_ind_, i, fix.speed);
    put(heading_, heading_ind_, i, fix.heading);
    put(pdop_, pdop_ind_, i, fix.pdop);
    fix_key_[i] = fix.fix_key;
    // A key of 0 means the fix has none and is stored as NULL.
    fix_key_ind_[i] = indicator(fix.fix_key != 0);
  }

  // Placeholder order of kInsertTrackRow.
  MYSQL_BIND fix_key = column(MYSQL_TYPE_LONGLONG, fix_key_.data(), fix_key_ind_.data());
  // Without this flag, a key of 2^63 or more would be taken for a negative number.
  fix_key.is_unsigned = 1;
  binds_ = {
      column(MYSQL_TYPE_DATETIME, dtime_.pointers.data()),
      column(MYSQL_TYPE_DATETIME, utctime_.pointers.data()),
      column(MYSQL_TYPE_DOUBLE, lat_.data()),
      column(MYSQL_TYPE_DOUBLE, lon_.data()),
      column(MYSQL_TYPE_DOUBLE, alt_.data()),
      column(MYSQL_TYPE_LONG, sats_.data()),
      column(MYSQL_TYPE_LONG, fixqual_.data()),
      sized_column(MYSQL_TYPE_STRING, rxname_.data(), rxname_len_),
      column(MYSQL_TYPE_TINY, crc_.data()),
      sized_column(MYSQL_TYPE_BLOB, latlon_ptr_.data(), latlon_len_),
      column(MYSQL_TYPE_DOUBLE, agl_.data()),
      sized_column(MYSQL_TYPE_STRING, protocol_.data(), protocol_len_),
      sized_column(MYSQL_TYPE_STRING, raw_nmea_.data(), raw_nmea_len_, raw_nmea_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, hacc_.data(), hacc_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, vacc_.data(), vacc_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, speed_.data(), speed_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, heading_.data(), heading_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, pdop_.data(), pdop_ind_.data()),
      column(MYSQL_TYPE_DATETIME, fix_time_.pointers.data(), fix_time_ind_.data()),
      fix_key,
  };
  return binds_;
}

}  // namespace tervald::db::detail
