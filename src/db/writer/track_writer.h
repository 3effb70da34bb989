// TrackWriter: the database sink. The capture loop hands it each fix with
// submit(), which never waits on the server. Two threads of its own own the
// rest: the writer thread holds the TrackDb, sends fixes in batches and
// writes the Status row about once a second; the spool thread moves every fix
// not committed within a second to the backlog, from which the writer
// delivers it, oldest first, once the server answers again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/alarm.h"
#include "base/doorbell.h"
#include "base/job_thread.h"
#include "db/backlog/backlog.h"
#include "db/database_config.h"
#include "db/fix_key.h"
#include "db/writer/commit_latency.h"
#include "db/writer/outage_log.h"
#include "db/writer/retry_log.h"
#include "db/track_db.h"
#include "gps/gps_fix.h"

namespace tervald::db {

struct WriterSettings {
  DatabaseConfig database;
  std::string plane_id;
  // The Status row's text for a count of kept fixes.
  std::function<std::string(std::uint64_t kept)> status_text;
  // Where fixes wait for the database (memory or a file); memory when empty.
  std::unique_ptr<Backlog> backlog;
  // The cap of a memory backlog that replaces a failing file.
  std::uint64_t backlog_max_bytes = std::uint64_t{512} << 20;
  // True when the server could not be reached at start-up (and the caller
  // has logged why): the writer begins in an outage.
  bool unavailable_at_start = false;
};

class TrackWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts both threads. `db` is the handle opened and migrated at start-up,
  // or empty when the server could not be reached: the writer then connects
  // and creates the tables itself on the first connection that succeeds.
  TrackWriter(WriterSettings settings, std::optional<TrackDb> db);
  // finish() with no grace time, when not called before.
  ~TrackWriter();
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  // Gives `fix` a fix_key and queues it. Never blocks on the server or the
  // disk; only takes a short lock.
  void submit(gps::GpsFix fix);

  // Fixes kept: submitted and neither dropped to a size cap nor lost.
  std::uint64_t kept() const { return submitted_ - dropped_; }

  // Fixes the database has taken in this run.
  std::uint64_t stored() const { return stored_; }
  // Fixes in the backlog.
  std::uint64_t backlog_fixes() const { return held_; }
  // Fixes the server refused to store.
  std::uint64_t refused() const { return refused_; }
  // Writes sent again after a cluster refused them for now.
  std::uint64_t retries() const { return retries_total_; }
  // Capture-to-commit time of the fixes stored.
  CommitLatency::Reading commit_latency() const { return latency_.read(); }
  // False from a failed call to the server until one succeeds.
  bool database_up() const { return database_up_; }
  // False when the writer has been inside one step (a call to the server, a
  // backlog read) for longer than `limit`: a hung server. An outage, whose
  // calls fail and are retried, is progress.
  bool progressing(std::chrono::nanoseconds limit) const;

  // Stops taking fixes, gives the writer up to `grace` to store what waits,
  // moves the rest to the backlog and joins both threads. Returns the
  // fixes kept. Idempotent.
  std::uint64_t finish(std::chrono::milliseconds grace);

 private:
  struct Pending {
    Clock::time_point at;
    gps::GpsFix fix;
  };

  enum class Delivery : std::uint8_t { Delivered, Failed, Idle };

  void writer_loop();
  void spool_loop();
  bool ensure_connected();
  // Sends one batch, from the backlog when it holds fixes, else the queue.
  Delivery deliver_one_batch();
  Delivery deliver_from_backlog();
  // A delivered batch whose rows are still in the backlog.
  struct Delivered {
    std::uint64_t through_seq;
    std::uint64_t generation;
  };
  // Removes the rows of `delivered` (none when empty) from the backlog
  // unless it has been replaced since; updates held_.
  void remove_delivered(std::optional<Delivered> delivered);
  Delivery deliver_from_queue(std::unique_lock<std::mutex>& lock);
  void maybe_write_status();
  // A batch failed with `error`: a retry, or (after too many) an outage.
  void batch_failed(const Error& error);
  // How long to wait before sending the failed batch again.
  std::chrono::milliseconds pause_after_failure();
  // Called with backlog_mu_ held: replaces a failing backlog by memory,
  // with a WARN naming `error`.
  void fall_back_to_memory(const Error& error);
  // Called with mu_ held through `lock`: moves the fixes queued or in flight
  // since before `cutoff` (all with `everything`) to the backlog.
  void spool(std::unique_lock<std::mutex>& lock, Clock::time_point cutoff, bool everything);
  // The capture time of the oldest fix queued or in flight and not yet
  // spooled, if any. Called with mu_ held.
  std::optional<Clock::time_point> oldest_waiting() const;
  // After a batch of `sent` fixes was committed with `inserted` new rows:
  // says when the server skipped fixes as stored already, and warns of
  // fixes it refused (see Refusal), which are no longer kept.
  void note_stored(std::size_t sent, std::uint64_t inserted);
  // WARN for refused fixes not yet reported, if any: the first at once,
  // then at most once a minute; `final` reports what is left.
  void report_refused(bool final);
  // Fixes not stored yet.
  std::uint64_t waiting();
  // Sleeps until `until` or until finish() gives up on the server.
  void pause_until(Clock::time_point until);
  // Writer thread: returns once `ready` (called with mu_ held) holds, or at
  // `until`. Whoever changes what `ready` reads rings writer_bell_.
  template <typename Ready>
  void wait_for_writer_work(Clock::time_point until, Ready ready);

  WriterSettings settings_;
  std::optional<TrackDb> db_;  // writer thread only
  FixKeySource keys_;          // capture thread only
  OutageLog outage_;           // writer thread only
  RetryLog retries_;           // writer thread only
  // Refused fixes not yet reported, the server's reason for the first of
  // them, and when the last report was; writer thread only.
  Refusal refused_unreported_;
  std::optional<Clock::time_point> refused_reported_at_;
  unsigned failures_in_row_ = 0;            // writer thread only
  std::minstd_rand jitter_{std::random_device{}()};  // writer thread only
  Clock::time_point next_status_{};
  Clock::time_point next_connect_{};
  // The last Status write was refused for a missing privilege (and said so).
  bool status_denied_ = false;  // writer thread only

  std::atomic<std::uint64_t> submitted_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> held_{0};  // fixes in the backlog
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> refused_{0};
  CommitLatency latency_;
  std::atomic<std::uint64_t> retries_total_{0};
  std::atomic<bool> database_up_{true};
  // Since when (steady clock, ns) the writer works on its present step; 0
  // while it waits.
  std::atomic<std::int64_t> busy_since_ns_{0};

  // Guards everything below it.
  std::mutex mu_;
  std::condition_variable writer_done_cv_;
  std::deque<Pending> queue_;
  std::vector<gps::GpsFix> in_flight_;  // taken from the queue, being sent
  Clock::time_point in_flight_at_{};
  bool in_flight_spooled_ = false;
  std::uint64_t in_flight_last_seq_ = 0;
  std::uint64_t queue_overflow_ = 0;
  bool spooling_ = false;  // the spooler holds fixes out of the queue
  // The writer waits for fixes: nothing can wait on it unseen, since a fix
  // wakes it and it sets spool_alarm_ again.
  bool writer_idle_ = false;
  bool spool_final_ = false;
  bool stopping_ = false;
  bool give_up_ = false;  // past the grace time: store no more
  bool writer_done_ = false;
  bool finished_ = false;

  std::mutex backlog_mu_;  // guards settings_.backlog and backlog_generation_
  // Counts replacements of a failing backlog file by memory: seqs read from
  // one backlog mean nothing to the next.
  std::uint64_t backlog_generation_ = 0;
  std::uint64_t in_flight_generation_ = 0;  // guarded by mu_
  std::vector<BackloggedFix> batch_;       // writer thread only
  std::vector<gps::GpsFix> batch_fixes_;  // writer thread only
  std::optional<Delivered> delivered_;     // writer thread only
  // The backlog batch after the one being sent, read while the server
  // takes that one. Written by the backlog job, read by the writer once the
  // job is done.
  struct ReadAhead {
    bool valid = false;
    std::uint64_t generation = 0;
    std::vector<BackloggedFix> fixes;
  };
  ReadAhead ahead_;
  // Removes the last delivered batch and reads the next one while the
  // writer waits on the server, so that a long backlog keeps both busy.
  JobThread backlog_job_{"tervald-backlog", 5};

  // Wakes the writer: handing over a fix costs one wake and one wait, where
  // a condition variable under mu_ cost twice as many system calls.
  Doorbell writer_bell_;
  // Wakes the spooler when the oldest fix waiting comes of age. Set under
  // mu_ by the writer each time it takes up work, and by the spooler after
  // a round, so that a writer that keeps up never has the spooler woken:
  // an idle tick cost a wake-up, the dearest thing the daemon does.
  Alarm spool_alarm_;

  std::thread writer_;
  std::thread spooler_;
};

}  // namespace tervald::db
