#include "db/timestamp.h"

#include <time.h>

namespace tervald::db {

namespace {

DateTime from_tm(const std::tm& tm, std::uint32_t micros) {
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min,         tm.tm_sec,     micros};
}

struct ClockReading {
  std::time_t seconds;
  std::uint32_t micros;
};

ClockReading read_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec / 1000)};
}

}  // namespace

DateTime utc_date_time(std::time_t seconds_since_epoch, std::uint32_t micros) {
  std::tm tm{};
  gmtime_r(&seconds_since_epoch, &tm);
  return from_tm(tm, micros);
}

DateTime local_date_time(std::time_t seconds_since_epoch, std::uint32_t micros) {
  // localtime_r need not read TZ itself. Load the zone once: tzset on every
  // call would cost a stat of /etc/localtime per row.
  static const bool zone_loaded = [] {
    tzset();
    return true;
  }();
  (void)zone_loaded;
  std::tm tm{};
  localtime_r(&seconds_since_epoch, &tm);
  return from_tm(tm, micros);
}

DateTime utc_now() {
  const ClockReading now = read_clock();
  return utc_date_time(now.seconds, now.micros);
}

DateTime local_now() {
  const ClockReading now = read_clock();
  return local_date_time(now.seconds, now.micros);
}

}  // namespace tervald::db
