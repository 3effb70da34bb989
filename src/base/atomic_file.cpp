#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tervald {

Result<AtomicFile> AtomicFile::create(const std::string& path) {
  std::string temp = path + ".partXXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::os(errno);
  // mkstemp makes the file private; what we write is an ordinary file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd.get(), 0666 & ~mask);
  return AtomicFile(std::move(fd), path, std::move(temp));
}

AtomicFile::AtomicFile(UniqueFd fd, std::string path, std::string temp_path)
    : fd_(std::move(fd)), path_(std::move(path)), temp_path_(std::move(temp_path)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      temp_path_(std::exchange(other.temp_path_, {})) {}

AtomicFile::~AtomicFile() {
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
}

Result<void> AtomicFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::os(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> AtomicFile::commit() {
  // Without the sync, a rename can reach the disk before the data, and a
  // crash leaves an empty file under the name.
  if (fsync(fd_.get()) != 0) return Error::os(errno);
  if (close(fd_.release()) != 0) return Error::os(errno);
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) return Error::os(errno);
  temp_path_.clear();
  return ok();
}

}  // namespace tervald
