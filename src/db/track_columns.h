// The TrackHistory values of a batch of fixes, laid out column by column for
// array binding: one execution of the one-row INSERT carries every row, and
// the server parses and plans the statement once per batch instead of once
// per row. Internal to src/db.
#pragma once

#include <mysql.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "db/statements.h"
#include "db/timestamp.h"
#include "gps/gps_fix.h"

namespace tervald::db::detail {

class TrackColumns {
 public:
  // Lays out `fixes` (utctime and dtime from captured_us in UTC and local
  // time, fix_time from the receiver time). The text columns point into
  // `fixes`, which must outlive the execution. Reuses the buffers.
  void fill(std::span<const gps::GpsFix> fixes);

  std::size_t rows() const { return rows_; }

  // One bind per placeholder of kInsertTrack, each an array of rows() values.
  std::span<MYSQL_BIND> binds() { return binds_; }

 private:
  // A DATETIME bind takes an array of pointers, one MYSQL_TIME per row.
  struct TimeColumn {
    std::vector<MYSQL_TIME> values;
    std::vector<MYSQL_TIME*> pointers;
    void resize(std::size_t n);
  };
  // The whole second broken down last in this batch: rows come ten a second,
  // and a local-time breakdown takes the zone lock.
  struct SecondCache {
    std::time_t seconds = 0;
    bool valid = false;
    DateTime value;
  };
  static MYSQL_TIME time_of(std::int64_t unix_us, bool local, SecondCache& cache);

  std::size_t rows_ = 0;
  TimeColumn dtime_, utctime_, fix_time_;
  std::vector<double> lat_, lon_, alt_, agl_, hacc_, vacc_, speed_, heading_, pdop_;
  std::vector<std::int32_t> sats_, fixqual_;
  std::vector<signed char> crc_;
  std::vector<const char*> rxname_, protocol_, raw_nmea_;
  std::vector<unsigned long> rxname_len_, protocol_len_, raw_nmea_len_;
  std::vector<std::uint64_t> fix_key_;
  // STMT_INDICATOR_NULL or STMT_INDICATOR_NONE per row of a nullable column.
  std::vector<char> raw_nmea_ind_, hacc_ind_, vacc_ind_, speed_ind_, heading_ind_, pdop_ind_,
      fix_time_ind_, fix_key_ind_;
  SecondCache local_cache_, utc_cache_, fix_cache_;
  std::array<MYSQL_BIND, kInsertTrackParams> binds_{};
};

}  // namespace tervald::db::detail
