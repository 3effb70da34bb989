#include "receiver/gps_port.h"

// termios2 and BOTHER come from the kernel's header, which clashes with
// <termios.h>; this file therefore talks to the terminal through ioctl only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tervald {
namespace {

// The line settings of the port: 8N1, raw, no flow control, local line,
// receiver on, reads return as soon as one byte is there (VMIN 1, VTIME 0:
// the only read time-out is the poll in read_chunk).
termios2 raw_settings(termios2 t, std::uint32_t baud) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_iflag |= IGNPAR;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &=
      ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// A driver may re-encode an exact rate as the matching standard constant
// (BOTHER + 115200 reads back as B115200), so the speed bits are not compared.
bool modes_match(const termios2& wanted, const termios2& got) {
  constexpr tcflag_t kSpeedBits = CBAUD | (CBAUD << IBSHIFT);
  return wanted.c_iflag == got.c_iflag && wanted.c_oflag == got.c_oflag &&
         wanted.c_lflag == got.c_lflag &&
         (wanted.c_cflag & ~kSpeedBits) == (got.c_cflag & ~kSpeedBits);
}

Result<void> apply_settings(int fd, std::uint32_t baud) {
  termios2 current{};
  if (::ioctl(fd, TCGETS2, &current) != 0) return Error::os(errno);
  const termios2 wanted = raw_settings(current, baud);
  if (::ioctl(fd, TCSETS2, &wanted) != 0) return Error::os(errno);
  termios2 applied{};
  if (::ioctl(fd, TCGETS2, &applied) != 0) return Error::os(errno);
  if (!modes_match(wanted, applied)) return Error("Settings did not apply correctly");
  return ok();
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Result<GpsPort> GpsPort::open(const std::string& path, std::uint32_t baud) {
  const auto fail = [&path](Error err) {
    return std::move(err).context(fmt::format("could not open serial port {}", path));
  };
  if (path.find('\0') != std::string::npos) return fail(Error::os(EINVAL));

  // O_NONBLOCK: the open must not wait for carrier; reads and writes wait
  // through poll anyway.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(Error::os(errno));

  // The lock comes first. Exclusive mode belongs to the device, not to this
  // descriptor: setting and then clearing it after a refused lock would strip
  // it from the process that holds the port (the superuser gets past
  // exclusive mode). Until the lock is held, a failure only closes.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(Error("Unable to acquire exclusive lock on serial port"));
    return fail(Error::os(errno));
  }

  GpsPort port(path, std::move(fd), baud);
  if (::ioctl(port.fd_.get(), TIOCEXCL) != 0) return fail(Error::os(errno));
  port.exclusive_ = true;
  // From here on a failure returns through port's destructor, which releases
  // exclusive mode before closing.
  if (auto applied = apply_settings(port.fd_.get(), baud); !applied) {
    return fail(std::move(applied).error());
  }
  // What the device took in before, at whatever speed it had, is not this
  // line's: the receiver is heard from the settings on.
  ::ioctl(port.fd_.get(), TCFLSH, TCIFLUSH);
  return port;
}

GpsPort& GpsPort::operator=(GpsPort&& other) noexcept {
  if (this != &other) {
    release_exclusive();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    baud_ = other.baud_;
    exclusive_ = std::exchange(other.exclusive_, false);
  }
  return *this;
}

GpsPort::~GpsPort() {
  release_exclusive();
}

void GpsPort::release_exclusive() {
  if (fd_.valid() && exclusive_) ::ioctl(fd_.get(), TIOCNXCL);
  exclusive_ = false;
}

Result<void> GpsPort::set_speed(std::uint32_t baud) {
  if (auto applied = apply_settings(fd_.get(), baud); !applied) {
    return std::move(applied).error().context(fmt::format("could not set {} to {} baud", path_, baud));
  }
  baud_ = baud;
  // Bytes that came in at the old speed are noise at the new one.
  ::ioctl(fd_.get(), TCFLSH, TCIFLUSH);
  return ok();
}

bool GpsPort::is_usb_cdc(const std::string& path) {
  std::error_code ec;
  const auto device = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const auto driver = std::filesystem::read_symlink(
      std::filesystem::path("/sys/class/tty") / device.filename() / "device" / "driver", ec);
  return !ec && driver.filename() == "cdc_acm";
}

Result<std::size_t> GpsPort::read_chunk(std::span<std::uint8_t> buf) {
  const auto fail = [](Error err) { return std::move(err).context("serial port read failed"); };
  pollfd pfd{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&pfd, 1, kTimeoutMs);
  if (ready < 0) {
    // A signal (Ctrl-C) ends the wait early; the caller checks its stop flag.
    if (errno == EINTR) return std::size_t{0};
    return fail(Error::os(errno));
  }
  if (ready == 0) return std::size_t{0};
  if (pfd.revents & POLLNVAL) return fail(Error::os(EBADF));
  // Data still buffered before a hang-up is handed out first.
  if (!(pfd.revents & POLLIN)) {
    if (pfd.revents & POLLHUP) return fail(Error("device hung up"));
    return fail(Error("device reported an error"));
  }
  const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
    return fail(Error::os(errno));
  }
  // A raw terminal with VMIN 1 reads 0 bytes only once it has been hung up.
  if (n == 0 && !buf.empty()) return fail(Error("device hung up"));
  return static_cast<std::size_t>(n);
}

Result<void> GpsPort::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    pollfd pfd{fd_.get(), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, kTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (ready == 0) return Error("timed out waiting to write");
    if (pfd.revents & POLLNVAL) return Error::os(EBADF);
    // A hung-up device reports POLLOUT too; the write below gives its error.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::os(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> GpsPort::flush() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (true) {
    // TCSBRK with a non-zero argument is tcdrain().
    if (::ioctl(fd_.get(), TCSBRK, 1) == 0) return ok();
    if (errno != EINTR) return Error::os(errno).context("flush failed");
    if (remaining_ms(deadline) == 0) return Error("timeout for retrying flush reached");
  }
}

}  // namespace tervald
