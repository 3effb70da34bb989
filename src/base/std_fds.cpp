/*
 * Keeps the standard descriptors occupied and writes text out in full across partial writes.
 */
#include "base/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

namespace tervald {

void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // open() returns the lowest free number, often fd itself; closing it then would undo the
      // repair.
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

void write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tervald
