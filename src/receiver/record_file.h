// The raw recording file: every chunk read from the serial port, appended
// unchanged, so that it can be replayed later.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "base/stop_flag.h"

namespace tervald {

class RecordFile {
 public:
  // Opens `path` for appending, creating it when missing (mode 0666 less the
  // umask); an existing file is never truncated. Fails with the system's
  // error.
  static Result<RecordFile> open(const std::string& path);
  // The same, but a FIFO that has no reader yet is waited for, looking at
  // `stop` every 50 ms, where a plain open would block beyond Ctrl-C's reach.
  // nullopt when `stop` was set first.
  static Result<std::optional<RecordFile>> open_unless_stopped(const std::string& path,
                                                               StopFlag& stop);

  RecordFile(RecordFile&&) noexcept = default;
  RecordFile& operator=(RecordFile&&) noexcept = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() = default;

  // Writes every byte straight to the system (no buffering, no sync); a write
  // cut short by a signal is repeated, one that takes 0 bytes is an error.
  Result<void> append(std::span<const std::uint8_t> bytes);

  // append() for the capture loop: errors are not returned but logged once
  // per streak, a WARN "recording to <path> failed: <error>" at the first
  // failure and an INFO "recording to <path> resumed" at the first success
  // after it. Every call tries the write again.
  void append_logged(std::span<const std::uint8_t> bytes);

  const std::string& path() const { return path_; }

 private:
  RecordFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
  bool failing_ = false;
};

}  // namespace tervald
