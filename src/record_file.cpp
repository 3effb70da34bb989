/*
 * Appends raw bytes straight to a file descriptor, with no buffer of its own. The plain append
 * returns its error to the caller, while the logged variant swallows it and keeps the streak of
 * failures in a flag between calls, so that the log shows when recording stopped and when it came
 * back.
 */
#include "record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace tervald {

Result<RecordFile> RecordFile::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) return Error::os(errno);
  return RecordFile(path, std::move(fd));
}

Result<void> RecordFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error("write accepted 0 bytes");
    // A write may take only part: after 4 of 10 bytes the loop goes on with the other 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

void RecordFile::append_logged(std::span<const std::uint8_t> bytes) {
  // Nothing written proves nothing about the file.
  if (bytes.empty()) return;
  auto written = append(bytes);
  if (!written) {
    // One line per streak: a full disk would otherwise log every chunk.
    if (!failing_) {
      log::warn(log::Target::Core, "recording to {} failed: {}", path_, written.error().message());
    }
    failing_ = true;
  } else if (failing_) {
    log::info(log::Target::Core, "recording to {} resumed", path_);
    failing_ = false;
  }
}

}  // namespace tervald
