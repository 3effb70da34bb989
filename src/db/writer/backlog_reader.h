// BacklogReader: the writer's side of the backlog. It says what to send
// next (the oldest held fixes, read ahead while the server takes the batch
// before), removes what was delivered, and takes what the spooler appends.
// A backlog file that fails is replaced by memory, with a WARN. Its calls
// are safe from the writer and the spooler at once; next() and sent() are
// the writer's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/job_thread.h"
#include "db/backlog/backlog.h"

namespace tervald::db {

class BacklogReader {
 public:
  // Reads `backlog` (memory when null); `memory_cap` bounds a memory backlog
  // that replaces a failing file.
  BacklogReader(std::unique_ptr<Backlog> backlog, std::uint64_t memory_cap);

  // Fixes held, less those delivered and not removed yet.
  std::uint64_t size() const { return held_; }
  // Their bytes as counted against the cap, and the capture time of the
  // oldest (microseconds since 1970, 0 when none): as of the last call
  // that changed the backlog, read without a lock.
  std::uint64_t bytes() const { return bytes_; }
  std::int64_t oldest_captured_us() const { return oldest_us_; }

  // Spooler: appends `fixes` (falling back to memory when the file fails).
  struct Appended {
    std::uint64_t last_seq = 0;
    std::uint64_t generation = 0;
    std::uint64_t dropped = 0;  // oldest fixes dropped to the size cap
  };
  Appended append(std::span<const gps::GpsFix> fixes);

  // Writer: the next batch of at most `max` fixes to send, oldest first,
  // empty when the backlog holds none. Starts reading the batch after it
  // meanwhile. Valid until the next call; sent() must follow.
  std::span<const gps::GpsFix> next(std::size_t max);
  // The batch next() returned was stored (it leaves the backlog with the
  // next read) or not (it is read again).
  void sent(bool stored);
  // Removes what was delivered now rather than with the next read.
  void flush_removals();
  // A batch sent from the queue whose copies the spooler put in the
  // backlog, through `last_seq` of `generation`, was stored after all.
  void remove_through(std::uint64_t last_seq, std::uint64_t generation);

  // Keeps `rows`, which the server refused, apart from the fixes to send.
  void set_aside(std::span<const RefusedFix> rows);

  struct Summary {
    std::uint64_t held = 0;
    std::string where;
    bool durable = false;
  };
  Summary summary();

 private:
  struct Delivered {
    std::uint64_t through_seq;
    std::uint64_t generation;
  };
  // With mu_ held.
  void remove_locked(std::optional<Delivered> delivered);
  void fall_back_to_memory(const Error& error);
  // With mu_ held: copies the backlog's counts for the readers above.
  void note_levels();

  std::uint64_t memory_cap_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> oldest_us_{0};

  std::mutex mu_;  // guards backlog_ and generation_
  std::unique_ptr<Backlog> backlog_;
  // Counts replacements of a failing file by memory: seqs read from one
  // backlog mean nothing to the next.
  std::uint64_t generation_ = 0;

  // The writer's alone.
  std::vector<BackloggedFix> batch_;
  std::vector<gps::GpsFix> batch_fixes_;
  std::uint64_t batch_generation_ = 0;
  std::optional<Delivered> delivered_;
  // The batch after the one being sent, read while the server takes that
  // one. Written by the job, read by the writer once the job is done.
  struct ReadAhead {
    bool valid = false;
    std::uint64_t generation = 0;
    std::vector<BackloggedFix> fixes;
  };
  ReadAhead ahead_;
  // Removes the last delivered batch and reads the next one while the
  // writer waits on the server, so that a long backlog keeps both busy.
  JobThread job_{"tervald-backlog", 5};
};

}  // namespace tervald::db
