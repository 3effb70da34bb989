// The statement texts of the track database, sent exactly as written here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervald::db::detail {

inline constexpr std::string_view kCreateTrackHistory =
    "CREATE TABLE IF NOT EXISTS TrackHistory (\n"
    "            id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
    "            dtime DATETIME(6),\n"
    "            utctime DATETIME(6),\n"
    "            lat DOUBLE,\n"
    "            lon DOUBLE,\n"
    "            alt DOUBLE,\n"
    "            sats INT,\n"
    "            fixqual INT,\n"
    "            filename VARCHAR(255),\n"
    "            rxname VARCHAR(255),\n"
    "            crc BOOL,\n"
    "            latlon POINT,\n"
    "            agl DOUBLE,\n"
    "            protocol VARCHAR(4),\n"
    "            raw_nmea VARCHAR(255),\n"
    "            hacc DOUBLE,\n"
    "            vacc DOUBLE,\n"
    "            speed DOUBLE,\n"
    "            heading DOUBLE,\n"
    "            pdop DOUBLE,\n"
    "            fix_time DATETIME(6),\n"
    "            fix_key BIGINT UNSIGNED,\n"
    "            UNIQUE KEY fix_key (fix_key)\n"
    "        )";

inline constexpr std::string_view kCreateStatus =
    "CREATE TABLE IF NOT EXISTS Status (\n"
    "            id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
    "            dtime DATETIME(6),\n"
    "            status VARCHAR(255),\n"
    "            PlaneID VARCHAR(10)\n"
    "        )";

// Columns added after the first release, appended so that readers that name
// their columns keep working. The server picks its least-locking way.
inline constexpr std::string_view kAddFixColumns =
    "ALTER TABLE TrackHistory ADD COLUMN IF NOT EXISTS fix_time DATETIME(6) NULL, "
    "ADD COLUMN IF NOT EXISTS fix_key BIGINT UNSIGNED NULL";
inline constexpr std::string_view kAddFixKeyIndex =
    "ALTER TABLE TrackHistory ADD UNIQUE INDEX IF NOT EXISTS fix_key (fix_key)";
inline constexpr std::string_view kTrackHistoryColumns =
    "SELECT COLUMN_NAME FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'TrackHistory'";
// Each TrackHistory column as "hex of the name TAB data type TAB character
// length TAB numeric scale TAB column type", the length and scale empty when
// they do not apply. A quoted name and an ENUM's values may hold a tab: the
// name goes as hex, the column type last.
inline constexpr std::string_view kTrackHistoryColumnTypes =
    "SELECT CONCAT_WS(CHAR(9), HEX(COLUMN_NAME), DATA_TYPE, "
    "IFNULL(CHARACTER_MAXIMUM_LENGTH, ''), IFNULL(NUMERIC_SCALE, ''), COLUMN_TYPE) "
    "FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'TrackHistory'";
// The longest PlaneID, which the insert sends as rxname (Status keeps it
// in a VARCHAR(10)).
inline constexpr std::size_t kPlaneIdChars = 10;
// Unique indexes whose first column is fix_key.
inline constexpr std::string_view kFixKeyUniqueIndexes =
    "SELECT INDEX_NAME FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'TrackHistory' "
    "AND COLUMN_NAME = 'fix_key' AND SEQ_IN_INDEX = 1 AND NON_UNIQUE = 0";

// Every TrackHistory column the insert names.
inline constexpr std::string_view kInsertedColumns[] = {
    "dtime",    "utctime", "lat",      "lon",  "alt",  "sats",  "fixqual",
    "rxname",   "crc",     "latlon",   "agl",  "protocol", "raw_nmea", "hacc",
    "vacc",     "speed",   "heading",  "pdop", "fix_time", "fix_key"};

// Placeholders per inserted row, in the order of kInsertTrackHead. latlon
// comes as the geometry's stored bytes (SRID and WKB), which the server
// checks like any other geometry it is given.
inline constexpr std::size_t kInsertTrackParams = 20;
inline constexpr std::string_view kInsertTrackHead =
    "INSERT IGNORE INTO TrackHistory\n"
    "            (dtime, utctime, lat, lon, alt, sats, fixqual, rxname, crc,\n"
    "             latlon, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop,\n"
    "             fix_time, fix_key)\n"
    "         VALUES";
inline constexpr std::string_view kInsertTrackRow =
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One INSERT of `rows` rows. IGNORE skips a row whose fix_key is already
// stored: a batch sent again after its acknowledgement was lost.
inline std::string insert_track_sql(std::size_t rows) {
  std::string sql(kInsertTrackHead);
  sql.reserve(sql.size() + rows * (kInsertTrackRow.size() + 2));
  for (std::size_t i = 0; i < rows; ++i) {
    sql += i == 0 ? " " : ", ";
    sql += kInsertTrackRow;
  }
  return sql;
}

inline constexpr std::string_view kUpdateStatus =
    "UPDATE Status SET dtime = ?, status = ?, PlaneID = ? WHERE id = ?";

inline constexpr std::string_view kInsertStatus =
    "INSERT INTO Status (id, dtime, status, PlaneID) VALUES (?, ?, ?, ?)";

}  // namespace tervald::db::detail
