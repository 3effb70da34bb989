/*
 * Builds the status text and carries messages to the service manager over a Unix datagram socket.
 * The text functions depend on their arguments alone. The environment functions tell "not asked
 * for" apart from a value: an absent socket address gives an empty optional, while an unusable one
 * is an error.
 */
#include "app/service_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tervald {

std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an inserted comma does not shift the positions still to come: 1234567
  // becomes 1234,567 and then 1,234,567. Three digits or fewer skip the loop.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

// The same number means different things in the two scales: 4 is GNSS+DR in one and RTK fixed in
// the other. Values without a case, 0 among them, are shown as numbers.
std::string fix_kind_text(bool ubx, std::uint32_t type) {
  if (ubx) {
    switch (type) {
      case 1:
        return "dead reckoning";
      case 2:
        return "2D fix";
      case 3:
        return "3D fix";
      case 4:
        return "GNSS+DR fix";
      case 5:
        return "time only";
      default:
        return fmt::format("fix type {}", type);
    }
  }
  switch (type) {
    case 1:
      return "GPS fix";
    case 2:
      return "DGPS fix";
    case 4:
      return "RTK fixed";
    case 5:
      return "RTK float";
    case 6:
      return "dead reckoning";
    default:
      return fmt::format("fix quality {}", type);
  }
}

std::string status_line(const ServiceState& s) {
  std::string out = s.mode;
  // Rounded to one decimal, and {:g} drops a trailing zero: 9.96 shows as 10 Hz.
  if (s.nav_pvt_hz) out += fmt::format(" {:g} Hz", std::round(*s.nav_pvt_hz * 10.0) / 10.0);
  // A silent receiver's last fix is history: the silence is the news.
  if (s.receiver_silent_s) {
    out += fmt::format("; receiver silent {} s", *s.receiver_silent_s);
  } else if (s.fix.empty()) {
    out += ", no fix yet";
  } else {
    out += fmt::format(", {}, {} sats", s.fix, s.sats);
  }
  out += fmt::format("; {} stored; backlog {}", with_thousands(s.stored),
                     with_thousands(s.backlog_fixes));
  // Kilobytes are rounded up, so 400 bytes show as 1 kB and not 0. From 100,000 bytes on the unit
  // is MB, starting at 0.1.
  if (s.backlog_fixes > 0) {
    // Against [backlog] max_mb: how close the oldest fixes are to being dropped.
    out += s.backlog_bytes >= 100'000
               ? fmt::format(" fixes ({:.1f} MB)", static_cast<double>(s.backlog_bytes) / 1e6)
               : fmt::format(" fixes ({} kB)", (s.backlog_bytes + 999) / 1000);
  }
  // Only the time of day is shown: 36184 seconds gives 10:03:04. The clause continues the
  // backlog's words, so it is left out when nothing waits.
  if (s.outage_since_unix_s && !s.database_up && s.backlog_fixes > 0) {
    const time_t t = static_cast<time_t>(*s.outage_since_unix_s);
    tm utc{};
    gmtime_r(&t, &utc);
    out += fmt::format(" since {:02}:{:02}:{:02} UTC", utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  out += fmt::format("; database {} {}", s.database, s.database_up ? "ok" : "unreachable");
  return out;
}

Result<NotifySocket> NotifySocket::connect(std::string_view address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path stays free for the terminating NUL, which the zeroed structure already
  // supplies.
  if (address.empty() || address.size() > sizeof(addr.sun_path) - 1) {
    return Error(fmt::format("not a socket address: \"{}\"", address));
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  // An abstract name has no terminating NUL: its length is the address's.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  // For a path the length also counts the NUL: /run/n takes 7 bytes after the offset, while @n
  // takes 2, its first byte turned into NUL.
  if (address.front() == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::os(errno).context("could not create a notification socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return Error::os(errno).context(fmt::format("could not connect to {}", address));
  }
  return NotifySocket(std::move(fd));
}

Result<std::optional<NotifySocket>> NotifySocket::from_environment() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') return std::optional<NotifySocket>();
  auto socket = connect(address);
  if (!socket) return std::move(socket).error();
  return std::optional<NotifySocket>(std::move(*socket));
}

Result<void> NotifySocket::send(std::string_view message) const {
  // The service manager may be busy: a message that finds its queue full is
  // dropped rather than holding up the daemon.
  const ssize_t n = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return Error::os(errno).context("could not notify the service manager");
  return ok();
}

std::optional<std::chrono::microseconds> watchdog_interval_from_environment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  // strtoull() would accept leading blanks and a sign, and turn -1 into a huge value; demanding a
  // digit first rules that out.
  if (usec == nullptr || *usec < '0' || *usec > '9') return std::nullopt;
  // A child process can inherit these variables; the pid tells whether the request is meant for
  // this one.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long owner = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || owner != static_cast<long long>(::getpid()))
      return std::nullopt;
  }
  char* end = nullptr;
  // strtoull() reports overflow only through errno and leaves it alone on success, so an older
  // error has to be cleared first.
  errno = 0;
  const unsigned long long us = std::strtoull(usec, &end, 10);
  if (errno != 0 || end == usec || *end != '\0' || us == 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

}  // namespace tervald
