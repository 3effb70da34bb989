// A regular file that appears under its name only when complete: written
// under a temporary name beside it, then synced to disk and renamed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tervald {

class AtomicFile {
 public:
  // Creates "<path>.partXXXXXX" with the mode a new file gets under the
  // umask. Fails with the system's error.
  static Result<AtomicFile> create(const std::string& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // removes the temporary file unless committed

  int fd() const { return fd_.get(); }

  // Writes all of `bytes`. Fails with the system's error.
  Result<void> write_all(std::string_view bytes);

  // Syncs the data to disk, closes the file and renames it over the target:
  // a reader sees the old file or the whole new one, also after a power
  // loss. Fails with the system's error; the temporary file is then removed.
  Result<void> commit();

 private:
  AtomicFile(UniqueFd fd, std::string path, std::string temp_path);

  UniqueFd fd_;
  std::string path_;
  std::string temp_path_;  // empty once committed
};

}  // namespace tervald
