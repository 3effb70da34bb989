/*
 * Seeds the key counter once per run, in the constructor.
 */
#include "db/fix_key.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace tervald::db {

FixKeySource::FixKeySource() : next_(0) {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds fill the upper half and nanoseconds the lower; the process id alters the top 16
    // bits.
    seed = (static_cast<std::uint64_t>(ts.tv_sec) << 32) ^ static_cast<std::uint64_t>(ts.tv_nsec) ^
           (static_cast<std::uint64_t>(getpid()) << 48);
  }
  next_ = seed;
}

}  // namespace tervald::db
