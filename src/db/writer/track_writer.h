// TrackWriter: the database sink. The capture loop hands it each fix with
// submit(), which never waits on the server. Two threads of its own do the
// rest: the writer thread sends fixes to the FixStore in batches, the
// backlog's oldest first, and writes the Status row about once a second; the
// spool thread moves every fix not committed within a second to the backlog,
// from which the writer delivers it once the server answers again. Its
// parts: the SpoolQueue (the hand-off), the BacklogReader (what to send next)
// and plan_retry (what a failure leads to).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/alarm.h"
#include "base/doorbell.h"
#include "db/backlog/backlog.h"
#include "db/database_config.h"
#include "db/fix_key.h"
#include "db/writer/commit_latency.h"
#include "db/track_db.h"
#include "db/writer/backlog_reader.h"
#include "db/writer/fix_store.h"
#include "db/writer/outage_log.h"
#include "db/writer/retry_log.h"
#include "db/writer/retry_plan.h"
#include "db/writer/spool_queue.h"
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
  // Opens the store after a failure; TrackDb on `database` when empty.
  FixStoreOpener open_store;
};

class TrackWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts both threads. `store` is the store opened at start-up, or null
  // when the server could not be reached: the writer then opens one itself
  // (connects and creates the tables) as soon as it can.
  TrackWriter(WriterSettings settings, std::unique_ptr<FixStore> store);
  // The same over a TrackDb opened and migrated at start-up, if any.
  TrackWriter(WriterSettings settings, std::optional<TrackDb> db);
  // finish() with no grace time, when not called before.
  ~TrackWriter();
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  // Gives `fix` a fix_key and queues it. Never blocks on the server or the
  // disk; only takes a short lock.
  void submit(gps::GpsFix fix);

  // Fixes kept: submitted and neither dropped to a size cap nor lost. The
  // drops may be of fixes an earlier run left in the backlog.
  std::uint64_t kept() const {
    const std::uint64_t submitted = submitted_;
    return submitted - std::min<std::uint64_t>(submitted, dropped_);
  }

  // Fixes the database has taken in this run, in all and by the message
  // they came from (NAV-PVT or GGA).
  std::uint64_t stored() const { return stored_ubx_ + stored_nmea_; }
  std::uint64_t stored_ubx() const { return stored_ubx_; }
  std::uint64_t stored_nmea() const { return stored_nmea_; }
  // Fixes in the backlog.
  std::uint64_t backlog_fixes() const { return backlog_.size(); }
  // Their bytes as counted against the backlog's cap.
  std::uint64_t backlog_bytes() const { return backlog_.bytes(); }
  // The capture time of the oldest, in microseconds since 1970; 0 when the
  // backlog is empty.
  std::int64_t backlog_oldest_us() const { return backlog_.oldest_captured_us(); }
  // Fixes the server refused to store (set aside or skipped).
  std::uint64_t refused() const { return refused_; }
  // Writes sent again after a cluster refused them for now.
  std::uint64_t retries() const { return retries_total_; }
  // Moves to another server of the list, counted when the configuration
  // carries a counter.
  std::uint64_t failovers() const {
    return settings_.database.server_use
               ? settings_.database.server_use->failovers.load(std::memory_order_relaxed)
               : 0;
  }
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
  enum class Delivery : std::uint8_t { Delivered, Failed, Idle };

  void writer_loop();
  void spool_loop();
  bool ensure_connected();
  // Sends one batch, from the backlog when it holds fixes, else the queue.
  Delivery deliver_one_batch();
  Delivery deliver_from_backlog();
  Delivery deliver_from_queue(std::unique_lock<std::mutex>& lock);
  // Inserts `fixes`; when the server refuses rows on their own, stores the
  // others and sets those aside (see set_aside_).
  Result<std::uint64_t> insert_batch(std::span<const gps::GpsFix> fixes);
  Result<std::uint64_t> insert_or_halve(std::span<const gps::GpsFix> fixes);
  // After `fixes` went with `inserted` new rows: sends again the rows the
  // server skipped without storing them, and sets aside those it keeps
  // skipping and those it refused. Returns the rows inserted in all.
  Result<std::uint64_t> confirm_skipped(std::span<const gps::GpsFix> fixes,
                                        std::uint64_t inserted);
  // The fixes of `fixes` with a key, not set aside, that the store lacks.
  Result<std::vector<gps::GpsFix>> not_stored(std::span<const gps::GpsFix> fixes);
  // A batch of `sent` fixes, `sent_ubx` of them from NAV-PVT, was stored
  // with `inserted` new rows, and `still_waiting` fixes are not stored yet.
  void batch_stored(std::size_t sent, std::size_t sent_ubx, std::uint64_t inserted,
                    std::uint64_t still_waiting);
  // A batch failed with `error`: returns the pause before the next try.
  std::chrono::milliseconds batch_failed(const Error& error);
  void maybe_write_status();
  // Called with mu_ held through `lock`: moves the fixes queued or in flight
  // since before `cutoff` (all with `everything`) to the backlog.
  void spool(std::unique_lock<std::mutex>& lock, Clock::time_point cutoff, bool everything);
  // After a batch of `sent` fixes was committed with `inserted` new rows:
  // says when the server skipped fixes as stored already, and warns of
  // fixes it refused (see Refusal), which are no longer kept.
  void note_stored(std::size_t sent, std::uint64_t inserted);
  // Adds `inserted` rows of a batch of `sent` fixes, `sent_ubx` of them from
  // NAV-PVT, to the stored counts by kind; before note_stored() clears the
  // fixes set aside.
  void count_stored(std::size_t sent, std::size_t sent_ubx, std::uint64_t inserted);
  // A line for refused fixes not yet reported, if any: the first at once,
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
  std::unique_ptr<FixStore> store_;  // writer thread only
  FixKeySource keys_;                // capture thread only
  OutageLog outage_;                 // writer thread only
  RetryLog retries_;                 // writer thread only
  BacklogReader backlog_;
  // How long the oldest queued fix waits for others to share its commit.
  const Clock::duration flush_;
  // Refused fixes not yet reported, the server's reason for the first of
  // them, and when the last report was; writer thread only.
  Refusal refused_unreported_;
  std::optional<Clock::time_point> refused_reported_at_;
  // The same for fixes set aside in the backlog.
  Refusal set_aside_unreported_;
  std::optional<Clock::time_point> set_aside_reported_at_;
  // The rows of the batch being sent that the server refused on their own,
  // and the rows of the batch its inserts skipped; writer thread only.
  std::vector<RefusedFix> set_aside_;
  Refusal batch_refusal_;
  unsigned failures_in_row_ = 0;                     // writer thread only
  std::minstd_rand jitter_{std::random_device{}()};  // writer thread only
  Clock::time_point next_status_{};
  Clock::time_point next_connect_{};
  // A lookup of skipped rows failed for another reason than the server's
  // absence (and said so once).
  bool lookup_failed_reported_ = false;  // writer thread only
  // The last Status write was refused for a missing privilege (and said so).
  bool status_denied_ = false;  // writer thread only

  std::atomic<std::uint64_t> submitted_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> stored_ubx_{0};
  std::atomic<std::uint64_t> stored_nmea_{0};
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
  SpoolQueue queue_;
  bool spooling_ = false;  // the spooler holds fixes out of the queue
  // The writer waits for fixes: nothing can wait on it unseen, since a fix
  // wakes it and it sets spool_alarm_ again.
  bool writer_idle_ = false;
  bool spool_final_ = false;
  bool stopping_ = false;
  bool give_up_ = false;  // past the grace time: store no more
  bool writer_done_ = false;
  bool finished_ = false;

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
