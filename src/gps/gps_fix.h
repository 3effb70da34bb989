// GpsFix: one accepted position fix, whichever protocol delivered it. Its
// fields bear the names of the TrackHistory columns that store them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervald::gps {

struct GpsFix {
  double lat = 0.0;           // degrees, north positive
  double lon = 0.0;           // degrees, east positive
  double alt = 0.0;           // metres above mean sea level
  std::uint32_t sats = 0;     // satellites used (8-bit source)
  std::uint32_t fixqual = 0;  // fix type (UBX) or GGA quality (NMEA); never 0
  std::string rxname;         // receiver name: the configured PlaneID
  bool crc = false;           // UBX: gnssFixOK; NMEA: checksum matched
  double agl = 0.0;           // height above ground, metres
  std::string protocol;       // "ubx" or "nmea"
  std::optional<std::string> raw_nmea;  // NMEA only: the sentence as received
  std::optional<double> hacc;           // UBX only: horizontal accuracy, mm
  std::optional<double> vacc;           // UBX only: vertical accuracy, mm
  std::optional<double> speed;          // UBX only: ground speed, m/s
  std::optional<double> heading;        // UBX only: heading of motion, degrees
  std::optional<double> pdop;           // UBX only: position dilution of precision
  // The system clock when the fix was decoded, microseconds since 1970 UTC;
  // utctime is this instant in UTC, dtime the same instant in local time.
  std::int64_t captured_us = 0;
  // The receiver's own UTC time of the fix, microseconds since 1970; absent
  // when the receiver did not vouch for a date and a time.
  std::optional<std::int64_t> fix_time_us;
  // Unique over every fix ever stored; 0 until the writer assigns one.
  std::uint64_t fix_key = 0;
};

}  // namespace tervald::gps
