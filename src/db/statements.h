// The statement texts of the track database, sent exactly as written here.
#pragma once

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
    "            pdop DOUBLE\n"
    "        )";

inline constexpr std::string_view kCreateStatus =
    "CREATE TABLE IF NOT EXISTS Status (\n"
    "            id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
    "            dtime DATETIME(6),\n"
    "            status VARCHAR(255),\n"
    "            PlaneID VARCHAR(10)\n"
    "        )";

inline constexpr std::string_view kInsertTrack =
    "INSERT INTO TrackHistory\n"
    "            (dtime, utctime, lat, lon, alt, sats, fixqual, rxname, crc,\n"
    "             latlon, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop)\n"
    "         VALUES\n"
    "            (?, ?, ?, ?, ?, ?, ?, ?, ?,\n"
    "             ST_GeomFromText(CONCAT('POINT(', ?, ' ', ?, ')')), ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr std::string_view kUpdateStatus =
    "UPDATE Status SET dtime = ?, status = ?, PlaneID = ? WHERE id = ?";

inline constexpr std::string_view kInsertStatus =
    "INSERT INTO Status (id, dtime, status, PlaneID) VALUES (?, ?, ?, ?)";

}  // namespace tervald::db::detail
