// The TrackHistory values of a batch of fixes, bound for the two ways one
// statement carries many rows: row after row for a multi-row INSERT, or
// column arrays for a bulk execution of the one-row INSERT. Both store the
// same values. Internal to src/db.
#pragma once

#include <mysql.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/statements.h"
#include "gps/gps_fix.h"

namespace tervald::db::detail {

// An input bind of one value. Every pointer must stay valid until the
// statement has executed.
inline MYSQL_BIND bind_of(enum_field_types type, const void* buffer, unsigned long length = 0) {
  MYSQL_BIND b{};
  b.buffer_type = type;
  b.buffer = const_cast<void*>(buffer);
  b.buffer_length = length;
  return b;
}
inline MYSQL_BIND bind_text(std::string_view v) {
  return bind_of(MYSQL_TYPE_STRING, v.data(), static_cast<unsigned long>(v.size()));
}
inline MYSQL_BIND bind_u64(const std::uint64_t& v) {
  MYSQL_BIND b = bind_of(MYSQL_TYPE_LONGLONG, &v);
  b.is_unsigned = 1;
  return b;
}

// The WKB of POINT(lon, lat) behind a zero SRID, as the server stores a
// geometry: bound as bytes, a row needs no POINT() call on the server.
using StoredPoint = std::array<unsigned char, 25>;

// kInsertTrackParams binds per fix, in placeholder order, for the INSERT of
// insert_track_sql(fixes.size()). The text binds point into `fixes`, which
// must outlive the execution; the rest into this object. Reuses its buffers.
class RowBinds {
 public:
  std::span<MYSQL_BIND> fill(std::span<const gps::GpsFix> fixes);

 private:
  // The values a fix does not hold as they are bound.
  struct Row {
    MYSQL_TIME dtime{};
    MYSQL_TIME utctime{};
    MYSQL_TIME fix_time{};
    std::int32_t sats = 0;
    std::int32_t fixqual = 0;
    signed char crc = 0;
    StoredPoint latlon{};
  };
  std::vector<Row> rows_;
  std::vector<MYSQL_BIND> binds_;
};

// One bind per placeholder of the one-row INSERT, each an array of
// fixes.size() values, for an execution with STMT_ATTR_ARRAY_SIZE set to that
// count. Same lifetimes as RowBinds.
class ColumnBinds {
 public:
  std::span<MYSQL_BIND> fill(std::span<const gps::GpsFix> fixes);

 private:
  // Columns of variable size (dates, texts, bytes) bind an array of
  // pointers, one per row.
  struct TimeColumn {
    std::vector<MYSQL_TIME> values;
    std::vector<MYSQL_TIME*> pointers;
  };
  TimeColumn dtime_, utctime_, fix_time_;
  std::vector<double> lat_, lon_, alt_, agl_, hacc_, vacc_, speed_, heading_, pdop_;
  std::vector<std::int32_t> sats_, fixqual_;
  std::vector<signed char> crc_;
  std::vector<StoredPoint> latlon_;
  std::vector<const unsigned char*> latlon_ptr_;
  std::vector<const char*> rxname_, protocol_, raw_nmea_;
  std::vector<unsigned long> rxname_len_, protocol_len_, raw_nmea_len_, latlon_len_;
  std::vector<std::uint64_t> fix_key_;
  // STMT_INDICATOR_NULL or STMT_INDICATOR_NONE per row of a nullable column.
  std::vector<char> raw_nmea_ind_, hacc_ind_, vacc_ind_, speed_ind_, heading_ind_, pdop_ind_,
      fix_time_ind_, fix_key_ind_;
  std::array<MYSQL_BIND, kInsertTrackParams> binds_{};
};

}  // namespace tervald::db::detail
