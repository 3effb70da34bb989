// The standard descriptors of a program's process, for its main().
#pragma once

#include <string_view>

namespace tervald {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed: otherwise
// the first file the program opens would get that number, and what is meant
// for the terminal would land in it.
void reopen_closed_std_fds();

// Writes all of `text` to `fd`, or as much as it takes before an error.
void write_all(int fd, std::string_view text);

}  // namespace tervald
