/*
 * Collects export text in one memory buffer and writes it to standard output, a device or pipe, or
 * a file that commit() puts in place. The first write error sticks in errno_: later flushes
 * discard their text and commit() reports the error. Text that has to come last waits in a
 * temporary file and is copied through the same buffer.
 */
#include "track/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace tervald::track {

Result<Output> Output::open(const std::string& path) {
  if (path == "-") return Output(STDOUT_FILENO, path, std::nullopt);
  // A device or a pipe (/dev/null, a FIFO) is written as it is; only a
  // regular file can be swapped in whole.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Error::os(errno).context(fmt::format("could not create {}", path));
    Output out(fd, path, std::nullopt);
    out.owns_fd_ = true;
    return out;
  }
  Result<AtomicFile> file = AtomicFile::create(path);
  if (!file) return std::move(file).error().context(fmt::format("could not create {}", path));
  // Read before the move below: the order in which call arguments are evaluated is not fixed.
  const int fd = file->fd();
  return Output(fd, path, std::move(*file));
}

Output::Output(int fd, std::string path, std::optional<AtomicFile> file)
    : fd_(fd), path_(std::move(path)), file_(std::move(file)) {
  buf_.reserve(kFlushBytes + 4096);
}

// The source is left with fd_ -1, no file and no ownership. A plain move would leave its optional
// engaged.
Output::Output(Output&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      file_(std::exchange(other.file_, std::nullopt)),
      buf_(std::move(other.buf_)),
      errno_(other.errno_),
      owns_fd_(std::exchange(other.owns_fd_, false)) {}

// Does not flush: text still in the buffer is lost unless commit() ran.
Output::~Output() {
  if (owns_fd_) close(fd_);
}

bool Output::is_terminal() const { return fd_ >= 0 && isatty(fd_) == 1; }

// write() may take part of the buffer, so the loop goes on from `done`. The buffer is cleared
// after a failure too, so it cannot grow while a caller keeps appending.
void Output::flush() {
  std::size_t done = 0;
  while (errno_ == 0 && done < buf_.size()) {
    const ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno_ = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
}

Result<void> Output::commit() {
  flush();
  const std::string name = path_ == "-" ? "standard output" : path_;
  if (errno_ == 0 && file_) {
    Result<void> committed = file_->commit();
    fd_ = -1;
    if (!committed) {
      return std::move(committed).error().context(fmt::format("could not write {}", name));
    }
    file_.reset();
    return ok();
  }
  // A reader that stops early (head, less) has seen what it wanted.
  if (errno_ == EPIPE && !file_) return ok();
  if (errno_ != 0) return Error::os(errno_).context(fmt::format("could not write {}", name));
  return ok();
}

// Without a temporary file errno_ is set, and append() and copy_to() then leave the null file_
// alone.
SpillFile::SpillFile() : file_(std::tmpfile()) {
  if (!file_) errno_ = errno;
}

void SpillFile::append(std::string_view text) {
  if (errno_ == 0 && std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) {
    errno_ = errno != 0 ? errno : EIO;
  }
}

Result<void> SpillFile::copy_to(Output& out) {
  // A stream has to be flushed or repositioned between writing and reading.
  if (errno_ == 0 && (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)) {
    errno_ = errno;
  }
  char chunk[1 << 15];
  while (errno_ == 0) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file_.get());
    out.buf().append(chunk, n);
    out.flush_if_full();
    // A short read means the end or an error; ferror() tells which.
    if (n < sizeof chunk) {
      if (std::ferror(file_.get())) errno_ = EIO;
      break;
    }
  }
  if (errno_ != 0) return Error::os(errno_).context("could not use a temporary file");
  return ok();
}

}  // namespace tervald::track
