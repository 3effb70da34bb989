// Backlog: fixes the database has not taken yet, oldest first, bounded in
// size. One implementation keeps them in memory; the durable one lives in a
// SQLite file (backlog_file.h). Not thread-safe: the writer serialises calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "gps/gps_fix.h"

namespace tervald::db {

// A held fix and its place in the backlog's order.
struct BackloggedFix {
  std::uint64_t seq = 0;
  gps::GpsFix fix;
};

// A fix the server refused on its own, and the server's text.
struct RefusedFix {
  gps::GpsFix fix;
  std::string reason;
};

class Backlog {
 public:
  virtual ~Backlog() = default;

  // Appends `fixes` after those held, oldest first, then drops the oldest
  // held fixes while the backlog is over its size cap. Returns the seq of the
  // last appended fix (seqs grow by one per fix).
  virtual Result<std::uint64_t> append(std::span<const gps::GpsFix> fixes) = 0;
  // Replaces `out` with up to `max` of the oldest fixes whose seq is greater
  // than `seq`, oldest first: the batch after one still being delivered.
  // A read from the oldest that returns fewer than `max` leaves size()
  // equal to what it returned: a count is never more than can be read.
  virtual Result<void> read_after(std::uint64_t seq, std::size_t max,
                                  std::vector<BackloggedFix>& out) = 0;
  // Replaces `out` with up to `max` of the oldest fixes, oldest first.
  Result<void> read_oldest(std::size_t max, std::vector<BackloggedFix>& out) {
    return read_after(0, max, out);
  }
  // Removes every fix whose seq is at most `seq`. Those fixes are gone
  // from reads and from size() even when this fails (their removal is then
  // tried again later).
  virtual Result<void> remove_through(std::uint64_t seq) = 0;
  // Keeps `rows` apart from the fixes to deliver, with the time, for a
  // person to look at (and deliver again once the table takes them).
  virtual Result<void> set_aside(std::span<const RefusedFix> rows) = 0;
  // Fixes held.
  virtual std::uint64_t size() const = 0;
  // The bytes they take as counted against the size cap (held_bytes).
  virtual std::uint64_t bytes() const = 0;
  // The capture time of the oldest fix held, in microseconds since 1970; 0
  // when none is held. Known without a read of the fixes.
  virtual std::int64_t oldest_captured_us() const = 0;
  // Fixes dropped to the size cap since the last call.
  virtual std::uint64_t take_dropped() = 0;
  // Where the fixes are kept, for log lines ("memory" or the file's path).
  virtual std::string where() const = 0;
  // True when the fixes outlive the process (a file), false for memory.
  virtual bool durable() const = 0;
};

// A rough size of one fix as held, for the cap: the record and its texts.
std::uint64_t held_bytes(const gps::GpsFix& fix);

}  // namespace tervald::db
