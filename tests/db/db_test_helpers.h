// Fixes and secrecy checks shared by the database tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "gps/gps_fix.h"
#include "support/log_capture.h"

namespace tervald::test {

inline gps::GpsFix ubx_fix() {
  gps::GpsFix f;
  f.lat = 47.5;
  f.lon = 8.25;
  f.alt = 512.25;
  f.sats = 14;
  f.fixqual = 3;
  f.rxname = "HB-ZKA";
  f.crc = true;
  f.agl = 101.5;
  f.protocol = "ubx";
  f.hacc = 1234.0;
  f.vacc = 2345.5;
  f.speed = 0.0;  // present although zero
  f.heading = 271.25;
  f.pdop = 1.5;
  return f;
}

inline gps::GpsFix nmea_fix() {
  gps::GpsFix f;
  f.lat = -33.875;
  f.lon = -70.625;
  f.alt = 0.0;
  f.sats = 7;
  f.fixqual = 1;
  f.rxname = "HB-ZKA";
  f.crc = false;
  f.agl = 0.0;  // no terrain data: 0.0, not NULL
  f.protocol = "nmea";
  f.raw_nmea = "$GPGGA,123519,3352.500,S,07037.500,W,1,07,0.9,0.0,M,46.9,M,,*4A";
  return f;
}

// Every text a failure can show (each message of its chain and the report)
// must be free of each of `secrets`.
inline void expect_not_shown(const Error& error, const std::vector<std::string>& secrets) {
  std::vector<std::string> texts = error.chain();
  texts.push_back(error.report());
  for (const std::string& text : texts) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" shown in: " << text;
    }
  }
}

inline void expect_not_logged(const LogCapture& capture, const std::vector<std::string>& secrets) {
  for (const LogEvent& event : capture.events()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(event.message.find(secret), std::string::npos)
          << "\"" << secret << "\" logged in: " << event.message;
    }
  }
}

// Runs `sql` on the SQLite file at `path` through a connection of its own,
// as someone at the shell would; returns the first column of the last row
// (empty when none) and fails the test on an error.
inline std::string sqlite_run(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string last;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
  } else {
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const auto keep = [](void* out, int columns, char** values, char**) {
      if (columns > 0) *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
      return 0;
    };
    if (sqlite3_exec(db, sql.c_str(), keep, &last, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
  }
  sqlite3_close_v2(db);
  return last;
}

}  // namespace tervald::test
