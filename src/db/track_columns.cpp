/*
 * Lays a batch of GPS fixes out as arrays, one entry per fix, for MariaDB array binding. The fill
 * method sizes the buffers, copies the fixes in row by row, with time_of breaking the times down,
 * and then points the binds at the buffers. Numbers and times are copied, while texts stay in the
 * fixes, so both this object and the fixes must stay unchanged until the statement has executed.
 * The row count and the binds describe the latest batch until the next fill.
 */
#include "db/track_columns.h"

#include <optional>
#include <string>

#include "db/connection.h"

namespace tervald::db::detail {

namespace {

// The values pointer is the start of an array: plain numbers for numeric columns, pointers for
// dates and texts. A null indicator pointer means that no row of the column is NULL.
MYSQL_BIND column(enum_field_types type, void* values, char* indicators = nullptr) {
  MYSQL_BIND b{};
  b.buffer_type = type;
  b.buffer = values;
  b.u.indicator = indicators;
  return b;
}

// The length of each row is given separately, so the texts need no terminating zero.
MYSQL_BIND text_column(std::vector<const char*>& values, std::vector<unsigned long>& lengths,
                       char* indicators = nullptr) {
  MYSQL_BIND b = column(MYSQL_TYPE_STRING, values.data(), indicators);
  b.length = lengths.data();
  return b;
}

char indicator(bool present) {
  return present ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL;
}

// The 0.0 written for an absent value is only a filler; the indicator decides that the row holds
// NULL.
void put(std::vector<double>& values, std::vector<char>& indicators, std::size_t i,
         const std::optional<double>& v) {
  values[i] = v.value_or(0.0);
  indicators[i] = indicator(v.has_value());
}

}  // namespace

// Growing the values can move them, so the pointers are rebuilt on each call. This must happen
// before the pointers are bound.
void TrackColumns::TimeColumn::resize(std::size_t n) {
  values.resize(n);
  pointers.resize(n);
  for (std::size_t i = 0; i < n; ++i) pointers[i] = &values[i];
}

// The cache is keyed by the second alone and does not record the zone. Each cache must therefore
// be used with one setting of local; sharing one would return local time as UTC or the reverse.
MYSQL_TIME TrackColumns::time_of(std::int64_t unix_us, bool local, SecondCache& cache) {
  std::int64_t seconds = unix_us / 1'000'000;
  std::int64_t micros = unix_us % 1'000'000;
  // Brings the remainder of a time before 1970 into 0 to 999,999. For -1,500,000 the division
  // gives second -1 and micros -500,000, which become second -2 and micros 500,000.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  if (!cache.valid || cache.seconds != t) {
    cache.value = local ? local_date_time(t, 0) : utc_date_time(t, 0);
    cache.seconds = t;
    cache.valid = true;
  }
  // The cached value keeps zero microseconds; each row sets its fraction on a copy.
  DateTime dt = cache.value;
  dt.micros = static_cast<std::uint32_t>(micros);
  return to_mysql_time(dt);
}

void TrackColumns::fill(std::span<const gps::GpsFix> fixes) {
  const std::size_t n = fixes.size();
  rows_ = n;
  // Per batch only: a zone changed between batches (tzset) counts at once.
  local_cache_.valid = utc_cache_.valid = fix_cache_.valid = false;
  // All resizing comes before the binds are built, because a vector that grows may move its data.
  dtime_.resize(n);
  utctime_.resize(n);
  fix_time_.resize(n);
  for (auto* v : {&lat_, &lon_, &alt_, &agl_, &hacc_, &vacc_, &speed_, &heading_, &pdop_}) {
    v->resize(n);
  }
  sats_.resize(n);
  fixqual_.resize(n);
  crc_.resize(n);
  for (auto* v : {&rxname_, &protocol_, &raw_nmea_}) v->resize(n);
  for (auto* v : {&rxname_len_, &protocol_len_, &raw_nmea_len_}) v->resize(n);
  fix_key_.resize(n);
  for (auto* v : {&raw_nmea_ind_, &hacc_ind_, &vacc_ind_, &speed_ind_, &heading_ind_, &pdop_ind_,
                  &fix_time_ind_, &fix_key_ind_}) {
    v->resize(n);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const gps::GpsFix& fix = fixes[i];
    dtime_.values[i] = time_of(fix.captured_us, true, local_cache_);
    utctime_.values[i] = time_of(fix.captured_us, false, utc_cache_);
    fix_time_ind_[i] = indicator(fix.fix_time_us.has_value());
    // A row without a receiver time gets a zeroed value in place of one left from an earlier
    // batch.
    fix_time_.values[i] = fix.fix_time_us ? time_of(*fix.fix_time_us, false, fix_cache_) : MYSQL_TIME{};
    lat_[i] = fix.lat;
    lon_[i] = fix.lon;
    alt_[i] = fix.alt;
    agl_[i] = fix.agl;
    // INT columns, signed; the values come from 8-bit fields.
    sats_[i] = static_cast<std::int32_t>(fix.sats);
    fixqual_[i] = static_cast<std::int32_t>(fix.fixqual);
    crc_[i] = fix.crc ? 1 : 0;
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
    // Zero marks a fix without a key, so it is stored as NULL.
    fix_key_ind_[i] = indicator(fix.fix_key != 0);
  }

  // Placeholder order of kInsertTrack; latlon is POINT(lon, lat).
  MYSQL_BIND fix_key = column(MYSQL_TYPE_LONGLONG, fix_key_.data(), fix_key_ind_.data());
  // Keys use all 64 bits; read as signed, the upper half of the range would turn negative.
  fix_key.is_unsigned = 1;
  // The lat and lon arrays are each bound twice: in that order for the plain columns, then as lon,
  // lat for the point. Swapping the second pair would exchange the axes without any error from the
  // binding.
  binds_ = {
      column(MYSQL_TYPE_DATETIME, dtime_.pointers.data()),
      column(MYSQL_TYPE_DATETIME, utctime_.pointers.data()),
      column(MYSQL_TYPE_DOUBLE, lat_.data()),
      column(MYSQL_TYPE_DOUBLE, lon_.data()),
      column(MYSQL_TYPE_DOUBLE, alt_.data()),
      column(MYSQL_TYPE_LONG, sats_.data()),
      column(MYSQL_TYPE_LONG, fixqual_.data()),
      text_column(rxname_, rxname_len_),
      column(MYSQL_TYPE_TINY, crc_.data()),
      column(MYSQL_TYPE_DOUBLE, lon_.data()),
      column(MYSQL_TYPE_DOUBLE, lat_.data()),
      column(MYSQL_TYPE_DOUBLE, agl_.data()),
      text_column(protocol_, protocol_len_),
      text_column(raw_nmea_, raw_nmea_len_, raw_nmea_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, hacc_.data(), hacc_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, vacc_.data(), vacc_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, speed_.data(), speed_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, heading_.data(), heading_ind_.data()),
      column(MYSQL_TYPE_DOUBLE, pdop_.data(), pdop_ind_.data()),
      column(MYSQL_TYPE_DATETIME, fix_time_.pointers.data(), fix_time_ind_.data()),
      fix_key,
  };
}

}  // namespace tervald::db::detail
