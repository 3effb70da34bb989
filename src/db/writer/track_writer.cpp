#include "db/writer/track_writer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "db/backlog/memory_backlog.h"

namespace tervald::db {

namespace {

using namespace std::chrono_literals;

// Fixes taken per round; TrackDb sends them as INSERTs of its own size,
// each one transaction.
constexpr std::size_t kMaxBatchRows = 512;
// A fix not committed this long after its capture goes to the backlog
// within a tick, so that a crash or a power loss costs at most the last
// second of the track. Each round that spools is one sync to disk.
constexpr auto kSpoolAfter = 500ms;
constexpr auto kSpoolTick = 250ms;
constexpr auto kStatusInterval = 1s;
// An idle writer waits this long past a Status row's time for a fix to
// wake it, so that at 10 Hz the row rides on a fix's wake-up rather than
// costing one of its own.
constexpr auto kStatusSlack = 150ms;
constexpr auto kReconnectInterval = 1s;
constexpr auto kRetryAfterFailure = 1s;
// Refusals of a cluster (conflict, deadlock, lock wait, node not ready) are
// sent again after a short jittered pause this many times in a row before
// they count as an outage; by then the spooler has the fixes in the backlog.
constexpr unsigned kQuickRetries = 8;
constexpr unsigned kStatusAttempts = 4;
// A write the database user may not make waits for a person to grant the
// privilege: tried again this often, without a line each time.
constexpr auto kRetryAfterDenied = 10s;
constexpr std::string_view kWritesRefused = "database writes refused";
// Fixes queued in memory when even the backlog cannot keep up (a stalled
// disk): about two hours at 10 Hz.
constexpr std::size_t kMaxQueued = 65536;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t realtime_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names the calling thread and lowers its priority a little: on a busy
// machine the capture loop, which must keep up with the serial line, wins.
void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
}

}  // namespace

TrackWriter::TrackWriter(WriterSettings settings, std::optional<TrackDb> db)
    : settings_(std::move(settings)), db_(std::move(db)) {
  if (!settings_.backlog) settings_.backlog = std::make_unique<MemoryBacklog>(settings_.backlog_max_bytes);
  held_ = settings_.backlog->size();
  const Clock::time_point now = Clock::now();
  // The first Status row a second after the start, as every later one.
  next_status_ = now + kStatusInterval;
  if (settings_.unavailable_at_start) {
    database_up_ = false;
    outage_.began_earlier(now);
    next_connect_ = now + kReconnectInterval;
  }
  writer_ = std::thread([this] { writer_loop(); });
  spooler_ = std::thread([this] { spool_loop(); });
}

bool TrackWriter::progressing(std::chrono::nanoseconds limit) const {
  const std::int64_t since = busy_since_ns_;
  return since == 0 || steady_ns() - since <= limit.count();
}

TrackWriter::~TrackWriter() {
  finish(0ms);
}

void TrackWriter::submit(gps::GpsFix fix) {
  fix.fix_key = keys_.next();
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(Pending{now, std::move(fix)});
    ++submitted_;
    if (queue_.size() > kMaxQueued) {
      queue_.pop_front();
      ++queue_overflow_;
    }
  }
  writer_bell_.ring();
}

template <typename Ready>
void TrackWriter::wait_for_writer_work(Clock::time_point until, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ready()) return;
    }
    // A ring after the check is kept by the bell: no wake-up is lost.
    busy_since_ns_ = 0;
    const bool rung = writer_bell_.wait_until(until);
    busy_since_ns_ = steady_ns();
    if (!rung) return;
  }
}

std::uint64_t TrackWriter::finish(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mu_);
    if (finished_) return kept();
    finished_ = true;
    stopping_ = true;
    writer_bell_.ring();
    writer_done_cv_.wait_for(lock, grace, [&] { return writer_done_; });
    give_up_ = true;
    writer_bell_.ring();
  }
  // A call still waiting on the server is cut short; what it sent stays in
  // the backlog.
  if (settings_.database.abandon) settings_.database.abandon->abandon();
  // The writer may still be inside one call to the server (bounded by the
  // client's time-outs); the spooler keeps moving fixes to the backlog
  // meanwhile, and takes the rest once the writer is out.
  writer_.join();
  {
    std::lock_guard lock(mu_);
    spool_final_ = true;
    spool_alarm_.set(Clock::now());
  }
  spooler_.join();
  std::uint64_t held = 0;
  std::string where;
  bool durable = false;
  {
    std::lock_guard lock(backlog_mu_);
    held = settings_.backlog->size();
    where = settings_.backlog->where();
    durable = settings_.backlog->durable();
  }
  if (held > 0 && durable) {
    log::info(log::Target::Db, "{} fixes stay in the backlog ({}) for the next start", held, where);
  } else if (held > 0) {
    // Kept means stored or kept for the next start: these are neither.
    log::error(log::Target::Db,
               "{} fixes lost: the database did not take them and the backlog is in memory", held);
    dropped_ += held;
  }
  if (db_) db_->close();
  return kept();
}

void TrackWriter::writer_loop() {
  name_thread("tervald-writer");
  for (;;) {
    busy_since_ns_ = steady_ns();
    retries_total_ = retries_.total();
    retries_.tick();
    report_refused(false);
    {
      std::lock_guard lock(mu_);
      if (give_up_) break;
      if (stopping_ && queue_.empty() && held_ == 0 && !spooling_) break;
      // Whatever the writer does next may hang on the server: the spooler
      // then takes what comes of age meanwhile. An alarm already set no
      // later than that and not about to go off is left alone: at 10 Hz
      // that moves it on every third fix rather than every one.
      writer_idle_ = false;
      const Clock::time_point now = Clock::now();
      const Clock::time_point due = oldest_waiting().value_or(now) + kSpoolAfter;
      const Clock::time_point set = spool_alarm_.at();
      if (set > due || set < now + kSpoolTick) spool_alarm_.set(due);
    }
    if (!ensure_connected()) {
      database_up_ = false;
      pause_until(next_connect_);
      continue;
    }
    maybe_write_status();
    switch (deliver_one_batch()) {
      case Delivery::Delivered:
        break;
      case Delivery::Failed:
        pause_until(Clock::now() + pause_after_failure());
        break;
      case Delivery::Idle:
        {
          std::lock_guard lock(mu_);
          writer_idle_ = true;
        }
        wait_for_writer_work(next_status_ + kStatusSlack, [&] {
          return give_up_ || stopping_ || (!spooling_ && (!queue_.empty() || held_ > 0));
        });
        break;
    }
  }
  remove_delivered(std::exchange(delivered_, std::nullopt));
  retries_.finish();
  report_refused(true);
  std::lock_guard lock(mu_);
  writer_done_ = true;
  writer_done_cv_.notify_all();
}

void TrackWriter::batch_failed(const Error& error) {
  ++failures_in_row_;
  const FailureKind kind = db_->last_failure();
  // A conflict or a node that is not ready: the same batch again shortly.
  // With a list of servers, a connection lost once is a failover: the batch
  // goes at once to the next server, where the keys skip a commit whose
  // acknowledgement was lost.
  if ((kind == FailureKind::RetrySameBatch && failures_in_row_ <= kQuickRetries) ||
      (kind == FailureKind::ConnectionLost && failures_in_row_ == 1 &&
       db_->server_count() > 1)) {
    retries_.retried();
    return;
  }
  outage_.failed(error, waiting(), Clock::now(),
                 kind == FailureKind::Denied ? kWritesRefused : OutageLog::kUnavailable);
  database_up_ = false;
}

std::chrono::milliseconds TrackWriter::pause_after_failure() {
  if (db_->last_failure() == FailureKind::Denied) return kRetryAfterDenied;
  const bool failover =
      db_->last_failure() == FailureKind::ConnectionLost && db_->server_count() > 1;
  if (failures_in_row_ > kQuickRetries ||
      (db_->last_failure() != FailureKind::RetrySameBatch && !(failover && failures_in_row_ == 1))) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(kRetryAfterFailure);
  }
  return retry_delay(failures_in_row_, static_cast<std::uint32_t>(jitter_()));
}

bool TrackWriter::ensure_connected() {
  if (db_) return true;
  const Clock::time_point now = Clock::now();
  if (now < next_connect_) return false;
  next_connect_ = now + kReconnectInterval;
  Result<TrackDb> db = TrackDb::connect(settings_.database);
  if (!db) {
    outage_.failed(db.error(), waiting());
    return false;
  }
  if (Result<void> tables = db->create_tables(); !tables) {
    outage_.failed(tables.error(), waiting());
    db->close();
    return false;
  }
  if (Result<void> writes = db->check_writes(); !writes) {
    if (db->last_failure() == FailureKind::Denied) {
      outage_.failed(writes.error(), waiting(), now, kWritesRefused);
      next_connect_ = now + kRetryAfterDenied;
    } else {
      outage_.failed(writes.error(), waiting());
    }
    db->close();
    return false;
  }
  db_.emplace(std::move(*db));
  database_up_ = true;
  return true;
}

void TrackWriter::maybe_write_status() {
  const Clock::time_point now = Clock::now();
  if (now < next_status_) return;
  // On the second's beat while the writer keeps up, so that rows written a
  // little late do not drift.
  next_status_ += kStatusInterval;
  if (next_status_ <= now) next_status_ = now + kStatusInterval;
  if (!settings_.status_text) return;
  const std::string text = settings_.status_text(kept());
  for (unsigned attempt = 1;; ++attempt) {
    Result<void> written = db_->write_status(text, settings_.plane_id);
    if (written) {
      if (std::exchange(status_denied_, false)) {
        log::info(log::Target::Db, "status row written again");
      }
      return;
    }
    // A privilege on Status alone says nothing of the fixes: one ERROR, and
    // the row is tried again now and then, outside any outage.
    if (db_->last_failure() == FailureKind::Denied) {
      if (!std::exchange(status_denied_, true)) {
        log::error(log::Target::Db, "{}: {}; the status row is tried again every {} s",
                   kWritesRefused, written.error().chain_text(),
                   std::chrono::seconds(kRetryAfterDenied).count());
      }
      next_status_ = Clock::now() + kRetryAfterDenied;
      return;
    }
    // Daemons sharing one Status row on a cluster conflict on it.
    if (db_->last_failure() != FailureKind::RetrySameBatch || attempt >= kStatusAttempts) {
      outage_.failed(written.error(), waiting());
      database_up_ = false;
      return;
    }
    retries_.retried();
    pause_until(Clock::now() + retry_delay(attempt, static_cast<std::uint32_t>(jitter_())));
  }
}

TrackWriter::Delivery TrackWriter::deliver_one_batch() {
  std::unique_lock lock(mu_);
  // The backlog holds the oldest fixes; what the spooler is moving comes
  // after them and before the queue.
  if (held_ > 0) {
    lock.unlock();
    return deliver_from_backlog();
  }
  if (spooling_ || queue_.empty()) return Delivery::Idle;
  return deliver_from_queue(lock);
}

TrackWriter::Delivery TrackWriter::deliver_from_backlog() {
  // backlog_job_ is idle here: every call waits for the job it starts.
  std::uint64_t generation = 0;
  if (ahead_.valid) {
    std::swap(batch_, ahead_.fixes);
    generation = ahead_.generation;
    ahead_.valid = false;
  } else {
    // Oldest first means after the batch delivered last.
    remove_delivered(std::exchange(delivered_, std::nullopt));
    std::lock_guard lock(backlog_mu_);
    generation = backlog_generation_;
    if (Result<void> read = settings_.backlog->read_oldest(kMaxBatchRows, batch_); !read) {
      // Asked again it would fail again, as fast as the writer can ask.
      fall_back_to_memory(read.error());
      batch_.clear();
    }
  }
  if (batch_.empty()) {
    remove_delivered(std::exchange(delivered_, std::nullopt));
    return Delivery::Idle;
  }
  batch_fixes_.clear();
  for (BackloggedFix& held : batch_) batch_fixes_.push_back(std::move(held.fix));
  const std::uint64_t last_seq = batch_.back().seq;
  backlog_job_.start([this, previous = std::exchange(delivered_, std::nullopt), last_seq, generation] {
    remove_delivered(previous);
    std::lock_guard lock(backlog_mu_);
    // Another backlog since: its seqs mean nothing here; the writer reads
    // it afresh. A failed read is logged when the writer reads again.
    ahead_.valid = generation == backlog_generation_ &&
                   settings_.backlog->read_after(last_seq, kMaxBatchRows, ahead_.fixes);
    ahead_.generation = generation;
  });
  Result<std::uint64_t> inserted = db_->insert_tracks(batch_fixes_);
  backlog_job_.wait();
  if (!inserted) {
    ahead_.valid = false;
    batch_failed(inserted.error());
    return Delivery::Failed;
  }
  note_stored(batch_fixes_.size(), *inserted);
  latency_.observe(batch_fixes_, realtime_us());
  failures_in_row_ = 0;
  delivered_ = Delivered{last_seq, generation};
  // This batch's rows are stored; they leave the backlog with the next job.
  const std::uint64_t still_waiting = waiting();
  database_up_ = true;
  outage_.succeeded(batch_fixes_.size(),
                    still_waiting - std::min<std::uint64_t>(still_waiting, batch_fixes_.size()));
  return Delivery::Delivered;
}

void TrackWriter::remove_delivered(std::optional<Delivered> delivered) {
  std::lock_guard lock(backlog_mu_);
  if (delivered && delivered->generation == backlog_generation_) {
    if (Result<void> removed = settings_.backlog->remove_through(delivered->through_seq); !removed) {
      // They will be sent again, and skipped by their keys.
      log::warn(log::Target::Db, "failed to remove delivered fixes from the backlog: {}",
                removed.error().chain_text());
    }
  }
  held_ = settings_.backlog->size();
}

TrackWriter::Delivery TrackWriter::deliver_from_queue(std::unique_lock<std::mutex>& lock) {
  const std::size_t n = std::min(queue_.size(), kMaxBatchRows);
  in_flight_.clear();
  in_flight_at_ = queue_.front().at;
  in_flight_spooled_ = false;
  for (std::size_t i = 0; i < n; ++i) {
    in_flight_.push_back(std::move(queue_.front().fix));
    queue_.pop_front();
  }
  lock.unlock();
  // The spooler may copy in_flight_ meanwhile; nobody changes it.
  Result<std::uint64_t> inserted = db_->insert_tracks(in_flight_);
  lock.lock();
  // The spooler may be moving these fixes to the backlog: its result first.
  while (spooling_) {
    lock.unlock();
    wait_for_writer_work(Clock::now() + kSpoolTick, [&] { return !spooling_; });
    lock.lock();
  }
  const bool spooled = in_flight_spooled_;
  const std::uint64_t last_seq = in_flight_last_seq_;
  const std::uint64_t generation = in_flight_generation_;
  if (!inserted && !spooled) {
    for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
      queue_.push_front(Pending{in_flight_at_, std::move(*it)});
    }
  }
  if (inserted) latency_.observe(in_flight_, realtime_us());
  in_flight_.clear();
  lock.unlock();

  if (!inserted) {
    batch_failed(inserted.error());
    return Delivery::Failed;
  }
  note_stored(n, *inserted);
  failures_in_row_ = 0;
  if (spooled) {
    // Committed after all; the backlog's copies would only be skipped later.
    std::lock_guard backlog_lock(backlog_mu_);
    if (generation == backlog_generation_) {
      if (Result<void> removed = settings_.backlog->remove_through(last_seq); !removed) {
        log::warn(log::Target::Db, "failed to remove delivered fixes from the backlog: {}",
                  removed.error().chain_text());
      }
    }
    held_ = settings_.backlog->size();
  }
  database_up_ = true;
  outage_.succeeded(n, waiting());
  return Delivery::Delivered;
}

void TrackWriter::note_stored(std::size_t sent, std::uint64_t inserted) {
  stored_ += inserted;
  Refusal refused = db_->take_refusal();
  const std::uint64_t skipped = sent - std::min<std::uint64_t>(sent, inserted + refused.rows);
  if (skipped > 0) {
    log::info(log::Target::Db,
              "{} of {} fixes were stored already (an earlier acknowledgement was lost); skipped",
              skipped, sent);
  }
  if (refused.rows == 0) return;
  dropped_ += refused.rows;
  refused_ += refused.rows;
  refused_unreported_.add(std::move(refused));
  report_refused(false);
}

void TrackWriter::report_refused(bool final) {
  if (refused_unreported_.rows == 0) return;
  // A person has to act, but a table that refuses every fix must not fill
  // the log: the first at once, then at most one line a minute.
  const Clock::time_point now = Clock::now();
  if (!final && refused_reported_at_ && now - *refused_reported_at_ < std::chrono::minutes(1)) return;
  log::warn(log::Target::Db, "{} fixes refused by the server and not stored: {}",
            refused_unreported_.rows, refused_unreported_.reason);
  refused_unreported_ = {};
  refused_reported_at_ = now;
}

void TrackWriter::pause_until(Clock::time_point until) {
  wait_for_writer_work(until, [&] { return give_up_; });
}

std::uint64_t TrackWriter::waiting() {
  std::lock_guard lock(mu_);
  return held_ + queue_.size() + in_flight_.size();
}

void TrackWriter::spool_loop() {
  name_thread("tervald-spool");
  for (;;) {
    spool_alarm_.wait();
    std::unique_lock lock(mu_);
    if (spool_final_) {
      spool(lock, Clock::time_point::max(), true);
      break;
    }
    spool(lock, Clock::now() - kSpoolAfter, false);
    // finish() has set the alarm off for the last round meanwhile.
    if (spool_final_) continue;
    // Next when the oldest fix still waiting comes of age, and never sooner
    // than a tick, so a fix waits at most kSpoolAfter plus a tick. With
    // nothing waiting and the writer waiting for fixes, not at all: the
    // writer sets the alarm when a fix wakes it. While it is busy, say
    // stuck on the server, the spooler ticks on for the fixes that come.
    const Clock::time_point now = Clock::now();
    const std::optional<Clock::time_point> oldest = oldest_waiting();
    if (!oldest && writer_idle_) {
      spool_alarm_.set(Clock::time_point::max());
    } else {
      spool_alarm_.set(std::max(oldest.value_or(now) + kSpoolAfter, now + kSpoolTick));
    }
  }
}

void TrackWriter::fall_back_to_memory(const Error& error) {
  // What the file holds stays there for the next start.
  log::warn(log::Target::Db, "backlog {} failed: {}; keeping the backlog in memory",
            settings_.backlog->where(), error.chain_text());
  settings_.backlog = std::make_unique<MemoryBacklog>(settings_.backlog_max_bytes);
  ++backlog_generation_;
}

std::optional<TrackWriter::Clock::time_point> TrackWriter::oldest_waiting() const {
  std::optional<Clock::time_point> oldest;
  if (!in_flight_.empty() && !in_flight_spooled_) oldest = in_flight_at_;
  if (!queue_.empty() && (!oldest || queue_.front().at < *oldest)) oldest = queue_.front().at;
  return oldest;
}

void TrackWriter::spool(std::unique_lock<std::mutex>& lock, Clock::time_point cutoff,
                        bool everything) {
  std::vector<gps::GpsFix> take;
  std::size_t from_flight = 0;
  if (!in_flight_.empty() && !in_flight_spooled_ && (everything || in_flight_at_ <= cutoff)) {
    take = in_flight_;
    from_flight = take.size();
    in_flight_spooled_ = true;
  }
  while (!queue_.empty() && (everything || queue_.front().at <= cutoff)) {
    take.push_back(std::move(queue_.front().fix));
    queue_.pop_front();
  }
  const std::uint64_t overflow = std::exchange(queue_overflow_, 0);
  if (take.empty() && overflow == 0) return;
  spooling_ = true;
  lock.unlock();

  std::uint64_t last_seq = 0;
  std::uint64_t dropped = 0;
  std::uint64_t generation = 0;
  if (!take.empty()) {
    std::lock_guard backlog_lock(backlog_mu_);
    Result<std::uint64_t> appended = settings_.backlog->append(take);
    if (!appended) {
      fall_back_to_memory(appended.error());
      appended = settings_.backlog->append(take);
    }
    last_seq = appended ? *appended : 0;
    dropped = settings_.backlog->take_dropped();
    held_ = settings_.backlog->size();
    generation = backlog_generation_;
  }
  if (dropped > 0) {
    log::warn(log::Target::Db, "backlog full: dropped the {} oldest fixes", dropped);
  }
  if (overflow > 0) {
    log::warn(log::Target::Db, "dropped {} fixes: the backlog could not keep up", overflow);
  }
  dropped_ += dropped + overflow;

  // Never wait for the backlog while holding mu_: submit() takes mu_, and
  // the writer may hold the backlog through a sync to disk.
  lock.lock();
  if (from_flight > 0) {
    in_flight_last_seq_ = last_seq - (take.size() - from_flight);
    in_flight_generation_ = generation;
  }
  spooling_ = false;
  writer_bell_.ring();
}

}  // namespace tervald::db
