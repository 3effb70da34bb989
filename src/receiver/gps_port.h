// The serial port the receiver is attached to: opened raw at an exact baud
// rate with exclusive access, read with a 200 ms time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tervald {

class GpsPort {
 public:
  // Read, write and flush-retry time-out.
  static constexpr int kTimeoutMs = 200;

  // Opens `path` at exactly `baud` bits per second, 8N1, raw, no flow control,
  // modem lines ignored, and takes exclusive access (an advisory lock first,
  // then the terminal's exclusive mode). Input received before is dropped. Errors read "could not open serial
  // port <path>" over the cause ("Unable to acquire exclusive lock on serial
  // port", "Settings did not apply correctly" or the system's text).
  static Result<GpsPort> open(const std::string& path, std::uint32_t baud);

  GpsPort(GpsPort&& other) noexcept = default;
  GpsPort& operator=(GpsPort&& other) noexcept;
  GpsPort(const GpsPort&) = delete;
  GpsPort& operator=(const GpsPort&) = delete;
  // Releases exclusive mode, then closes the device.
  ~GpsPort();

  // Waits up to 200 ms for data and reads once into `buf`. Returns the count,
  // 0 when nothing arrived (or a signal cut the wait short), or an error under
  // "serial port read failed" (hang-up, failing read).
  Result<std::size_t> read_chunk(std::span<std::uint8_t> buf);

  // Writes every byte, waiting up to 200 ms each time the device does not take
  // more; a wait that times out or a failing write is an error.
  Result<void> write_all(std::span<const std::uint8_t> bytes);

  // Waits until every written byte has left the port. A drain cut short by a
  // signal is retried for up to 200 ms ("timeout for retrying flush reached");
  // any other failure is "flush failed" over the system's text.
  Result<void> flush();

  // Sets the line to `baud` bits per second (the other settings as at open)
  // and drops what was received at the old speed.
  Result<void> set_speed(std::uint32_t baud);
  std::uint32_t speed() const { return baud_; }

  const std::string& device_path() const { return path_; }

  // Whether `path` names a USB CDC ACM device, the receiver's own USB port,
  // where the line speed means nothing. False when it cannot be told.
  static bool is_usb_cdc(const std::string& path);

 private:
  GpsPort(std::string path, UniqueFd fd, std::uint32_t baud)
      : path_(std::move(path)), fd_(std::move(fd)), baud_(baud) {}
  void release_exclusive();

  std::string path_;
  UniqueFd fd_;
  std::uint32_t baud_ = 0;
  // Set only once this port itself put the device in exclusive mode.
  bool exclusive_ = false;
};

}  // namespace tervald
