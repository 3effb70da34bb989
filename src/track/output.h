// Where an export goes: standard output or a file that appears only when the
// export is complete, written through one buffer; plus a spill file for the
// parts of a format that must follow all the points.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/error.h"

namespace tervald::track {

class Output {
 public:
  // "-" is standard output. A regular file is written under a temporary
  // name beside `path` and renamed by commit(); a device or pipe is written
  // directly. Fails with "could not create {}".
  static Result<Output> open(const std::string& path);

  Output(Output&&) noexcept;
  Output& operator=(Output&&) = delete;
  ~Output();

  // The buffer to append to; call flush_if_full() after each point.
  std::string& buf() { return buf_; }
  void flush_if_full() {
    if (buf_.size() >= kFlushBytes) flush();
  }
  // True once a write failed; the export should stop.
  bool failed() const { return errno_ != 0; }
  // True when the output is a terminal.
  bool is_terminal() const;

  // Writes what is left and puts the file in place. Fails with "could not
  // write {}" over the system's error.
  Result<void> commit();

 private:
  static constexpr std::size_t kFlushBytes = 1 << 16;
  Output(int fd, std::string path, std::optional<AtomicFile> file);
  void flush();

  int fd_ = -1;
  std::string path_;       // as typed, for messages; "-" for standard output
  std::optional<AtomicFile> file_;  // a regular file, until committed
  std::string buf_;
  int errno_ = 0;
  bool owns_fd_ = false;  // a device or pipe opened by name
};

// An anonymous temporary file that collects text and hands it back once.
class SpillFile {
 public:
  SpillFile();
  void append(std::string_view text);
  // Appends everything collected to `out`, flushing as it goes.
  Result<void> copy_to(Output& out);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  int errno_ = 0;
};

}  // namespace tervald::track
