#include "receiver/record_file.h"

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

Result<std::optional<RecordFile>> RecordFile::open_unless_stopped(const std::string& path,
                                                                 StopFlag& stop) {
  constexpr std::uint64_t kRetryMs = 50;
  while (true) {
    // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of
    // blocking; a regular file does not care.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.valid()) {
      // Writes block as they would on a file: the recording keeps every byte.
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::os(errno);
      return std::optional<RecordFile>(RecordFile(path, std::move(fd)));
    }
    if (errno != ENXIO) return Error::os(errno);
    if (stop.sleep_for(kRetryMs)) return std::optional<RecordFile>();
  }
}

Result<void> RecordFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error("write accepted 0 bytes");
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
      log::warn(log::Target::Core, "recording to {} failed: {}", path_, written.error().chain_text());
    }
    failing_ = true;
  } else if (failing_) {
    log::info(log::Target::Core, "recording to {} resumed", path_);
    failing_ = false;
  }
}

}  // namespace tervald
