// Keys that tell fixes apart across runs, daemons and machines: a random
// 64-bit start per run, counted up by one per fix.
#pragma once

#include <cstdint>

namespace tervald::db {

class FixKeySource {
 public:
  // Seeds from the kernel's random source (getrandom), falling back to the
  // clock and the process id when it cannot be read.
  FixKeySource();
  explicit FixKeySource(std::uint64_t start) : next_(start) {}

  // The next key; never 0 (0 stands for "no key").
  std::uint64_t next() {
    if (next_ == 0) ++next_;
    return next_++;
  }

 private:
  std::uint64_t next_;
};

}  // namespace tervald::db
