#include "db/writer/track_writer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "db/writer/track_db_store.h"

namespace tervald::db {

namespace {

using namespace std::chrono_literals;

// Fixes taken per round; the store sends them as INSERTs of its own size,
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
// Why a row set aside was: the server skipped it again and again without
// storing it, and without a word.
constexpr std::string_view kSkippedNotStored = "skipped by the server without being stored";

// Names the calling thread and lowers its priority a little: on a busy
// machine the capture loop, which must keep up with the serial line, wins.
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

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
}

std::size_t ubx_fixes(std::span<const gps::GpsFix> fixes) {
  return static_cast<std::size_t>(std::count_if(
      fixes.begin(), fixes.end(), [](const gps::GpsFix& f) { return f.protocol == "ubx"; }));
}

std::unique_ptr<FixStore> as_store(std::optional<TrackDb> db) {
  if (!db) return nullptr;
  return std::make_unique<TrackDbStore>(std::move(*db));
}

}  // namespace

TrackWriter::TrackWriter(WriterSettings settings, std::optional<TrackDb> db)
    : TrackWriter(std::move(settings), as_store(std::move(db))) {}

TrackWriter::TrackWriter(WriterSettings settings, std::unique_ptr<FixStore> store)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      backlog_(std::move(settings_.backlog), settings_.backlog_max_bytes),
      flush_(std::chrono::milliseconds(settings_.database.flush_ms)) {
  if (!settings_.open_store) settings_.open_store = track_db_opener(settings_.database);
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
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push(now, std::move(fix));
    ++submitted_;
    // A wake-up is the dearest thing here: only a fix that starts a batch
    // (the writer then times its flush) or fills one wakes the writer. A
    // busy writer looks at the queue when it is done anyway.
    const std::size_t queued = queue_.queued();
    wake = flush_ == Clock::duration::zero() || queued >= kMaxBatchRows ||
           (queued == 1 && writer_idle_);
  }
  if (wake) writer_bell_.ring();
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
  const BacklogReader::Summary left = backlog_.summary();
  if (left.held > 0 && left.durable) {
    log::info(log::Target::Db, "{} fixes stay in the backlog ({}) for the next start", left.held,
              left.where);
  } else if (left.held > 0) {
    // Kept means stored or kept for the next start: these are neither.
    log::error(log::Target::Db,
               "{} fixes lost: the database did not take them and the backlog is in memory",
               left.held);
    dropped_ += left.held;
  }
  if (store_) store_->close();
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
      if (stopping_ && queue_.waiting() == 0 && backlog_.size() == 0 && !spooling_) break;
      // Whatever the writer does next may hang on the server: the spooler
      // then takes what comes of age meanwhile. An alarm already set no
      // later than that and not about to go off is left alone: at 10 Hz
      // that moves it on every third fix rather than every one.
      writer_idle_ = false;
      const Clock::time_point now = Clock::now();
      const Clock::time_point due = queue_.oldest_waiting().value_or(now) + kSpoolAfter;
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
        break;
      case Delivery::Idle: {
        // Until the Status row is due (plus a slack for a batch to take it
        // along) or the queued fixes are, whichever comes first; an empty
        // queue wakes the writer with its first fix, to time the flush.
        Clock::time_point until = next_status_ + kStatusSlack + flush_;
        bool had_front = false;
        {
          std::lock_guard lock(mu_);
          writer_idle_ = true;
          if (const std::optional<Clock::time_point> front = queue_.front_at()) {
            until = std::min(until, *front + flush_);
            had_front = true;
          }
        }
        wait_for_writer_work(until, [&] {
          const std::size_t queued = queue_.queued();
          return give_up_ || stopping_ ||
                 (!spooling_ && (backlog_.size() > 0 || queued >= kMaxBatchRows ||
                                 (queued > 0 && (!had_front || flush_ == Clock::duration::zero()))));
        });
        break;
      }
    }
  }
  backlog_.flush_removals();
  retries_.finish();
  report_refused(true);
  std::lock_guard lock(mu_);
  writer_done_ = true;
  writer_done_cv_.notify_all();
}

std::chrono::milliseconds TrackWriter::batch_failed(const Error& error) {
  ++failures_in_row_;
  const RetryStep plan = plan_retry(Write::Fixes, store_->last_failure(), failures_in_row_,
                                    store_->server_count(), static_cast<std::uint32_t>(jitter_()));
  switch (plan.step) {
    case Step::SendAgain:
      retries_.retried();
      break;
    case Step::Outage:
      outage_.failed(error, waiting());
      database_up_ = false;
      break;
    case Step::PauseDelivery:
    // A row refused only past insert_batch's halving, which cannot be.
    case Step::SetAside:
      outage_.failed(error, waiting(), Clock::now(), kWritesRefused);
      database_up_ = false;
      break;
  }
  return plan.pause;
}

bool TrackWriter::ensure_connected() {
  if (store_) return true;
  const Clock::time_point now = Clock::now();
  if (now < next_connect_) return false;
  next_connect_ = now + kReconnectInterval;
  FailureKind kind = FailureKind::ConnectionLost;
  Result<std::unique_ptr<FixStore>> store = settings_.open_store(kind);
  if (!store) {
    // Refused credentials or a missing database look like a server away
    // while it starts; only a privilege says that the server answers.
    if (kind == FailureKind::Denied) {
      outage_.failed(store.error(), waiting(), now, kWritesRefused);
      next_connect_ = now + plan_retry(Write::Fixes, kind, 1, 1, 0).pause;
    } else {
      outage_.failed(store.error(), waiting());
    }
    return false;
  }
  store_ = std::move(*store);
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
    Result<void> written = store_->write_status(text, settings_.plane_id);
    if (written) {
      if (std::exchange(status_denied_, false)) {
        log::info(log::Target::Db, "status row written again");
      }
      return;
    }
    const RetryStep plan = plan_retry(Write::Status, store_->last_failure(), attempt, 1,
                                      static_cast<std::uint32_t>(jitter_()));
    switch (plan.step) {
      case Step::PauseDelivery:
      case Step::SetAside:
        // A privilege on Status alone says nothing of the fixes: one ERROR,
        // and the row is tried again now and then, outside any outage.
        if (!std::exchange(status_denied_, true)) {
          log::error(log::Target::Db, "{}: {}; the status row is tried again every {} s",
                     kWritesRefused, written.error().chain_text(),
                     std::chrono::duration_cast<std::chrono::seconds>(plan.pause).count());
        }
        next_status_ = Clock::now() + plan.pause;
        return;
      case Step::Outage:
        outage_.failed(written.error(), waiting());
        database_up_ = false;
        return;
      case Step::SendAgain:
        retries_.retried();
        pause_until(Clock::now() + plan.pause);
        break;
    }
  }
}

TrackWriter::Delivery TrackWriter::deliver_one_batch() {
  std::unique_lock lock(mu_);
  // The backlog holds the oldest fixes; what the spooler is moving comes
  // after them and before the queue.
  if (backlog_.size() > 0) {
    lock.unlock();
    return deliver_from_backlog();
  }
  if (spooling_ || queue_.queued() == 0) return Delivery::Idle;
  // Group commit: the queue waits until its oldest fix is flush_ old or
  // a batch is full, unless the writer is to stop.
  if (!stopping_ && queue_.queued() < kMaxBatchRows && Clock::now() < *queue_.front_at() + flush_) {
    return Delivery::Idle;
  }
  return deliver_from_queue(lock);
}

TrackWriter::Delivery TrackWriter::deliver_from_backlog() {
  const std::span<const gps::GpsFix> batch = backlog_.next(kMaxBatchRows);
  if (batch.empty()) {
    backlog_.sent(false);
    return Delivery::Idle;
  }
  Result<std::uint64_t> inserted = insert_batch(batch);
  if (inserted) latency_.observe(batch, realtime_us());
  backlog_.sent(inserted.has_value());
  if (!inserted) {
    pause_until(Clock::now() + batch_failed(inserted.error()));
    return Delivery::Failed;
  }
  // This batch's rows are still counted in the backlog until removed.
  const std::uint64_t still_waiting = waiting();
  batch_stored(batch.size(), ubx_fixes(batch), *inserted,
               still_waiting - std::min<std::uint64_t>(still_waiting, batch.size()));
  return Delivery::Delivered;
}

TrackWriter::Delivery TrackWriter::deliver_from_queue(std::unique_lock<std::mutex>& lock) {
  const std::span<const gps::GpsFix> batch = queue_.take(kMaxBatchRows);
  lock.unlock();
  // The spooler may copy the batch meanwhile; nobody changes it.
  Result<std::uint64_t> inserted = insert_batch(batch);
  if (inserted) latency_.observe(batch, realtime_us());
  const std::size_t sent = batch.size();
  const std::size_t sent_ubx = ubx_fixes(batch);
  lock.lock();
  // The spooler may be moving these fixes to the backlog: its result first.
  while (spooling_) {
    lock.unlock();
    wait_for_writer_work(Clock::now() + kSpoolTick, [&] { return !spooling_; });
    lock.lock();
  }
  const SpoolQueue::Landed landed = queue_.land(inserted.has_value());
  lock.unlock();

  if (!inserted) {
    pause_until(Clock::now() + batch_failed(inserted.error()));
    return Delivery::Failed;
  }
  // Committed after all; the backlog's copies would only be skipped later.
  if (landed.spooled) backlog_.remove_through(landed.last_seq, landed.generation);
  batch_stored(sent, sent_ubx, *inserted, waiting());
  return Delivery::Delivered;
}

Result<std::uint64_t> TrackWriter::insert_batch(std::span<const gps::GpsFix> fixes) {
  set_aside_.clear();
  batch_refusal_ = {};
  Result<std::uint64_t> inserted = insert_or_halve(fixes);
  if (inserted) inserted = confirm_skipped(fixes, *inserted);
  // Kept before the batch counts as stored: the backlog may drop it next.
  if (inserted && !set_aside_.empty()) backlog_.set_aside(set_aside_);
  return inserted;
}

Result<std::uint64_t> TrackWriter::insert_or_halve(std::span<const gps::GpsFix> fixes) {
  Result<std::uint64_t> inserted = store_->insert(fixes);
  batch_refusal_.add(store_->take_refusal());
  if (inserted) return inserted;
  const RetryStep plan = plan_retry(Write::Fixes, store_->last_failure(), 1, 1, 0);
  if (plan.step != Step::SetAside) return inserted;
  if (fixes.size() == 1) {
    // The server's own text, the innermost of the chain.
    set_aside_.push_back(RefusedFix{fixes.front(), inserted.error().chain().back()});
    return std::uint64_t{0};
  }
  // Keys make a resend of rows stored before the failure safe.
  const std::size_t half = fixes.size() / 2;
  Result<std::uint64_t> first = insert_or_halve(fixes.first(half));
  if (!first) return first;
  Result<std::uint64_t> second = insert_or_halve(fixes.subspan(half));
  if (!second) return second;
  return *first + *second;
}

// IGNORE skips a row for a duplicate of any unique key, and only one of
// fix_key means that the row is stored: a cluster that hands an
// AUTO_INCREMENT id out twice (around a change of its members) has the
// server skip a row it never stored, without an error. So the rows a batch
// skipped are looked up by key, and those not there go again; rows that
// never stay are set aside rather than counted as stored. The lookup also
// names the rows a constraint refused, which are set aside too.
Result<std::uint64_t> TrackWriter::confirm_skipped(std::span<const gps::GpsFix> fixes,
                                                   std::uint64_t inserted) {
  constexpr int kResends = 2;
  for (int round = 0;; ++round) {
    const bool short_count = inserted + batch_refusal_.rows + set_aside_.size() < fixes.size();
    if (!short_count && batch_refusal_.rows == 0) return inserted;
    Result<std::vector<gps::GpsFix>> missing = not_stored(fixes);
    if (!missing) {
      const FailureKind kind = store_->last_failure();
      // Sent again later; the keys skip what is stored.
      if (kind == FailureKind::ConnectionLost || kind == FailureKind::RetrySameBatch) {
        return std::move(missing).error();
      }
      if (!std::exchange(lookup_failed_reported_, true)) {
        log::warn(log::Target::Db, "cannot tell whether skipped fixes are stored: {}",
                  missing.error().chain_text());
      }
      return inserted;
    }
    // Rows the server refused are missing too.
    if (missing->size() <= batch_refusal_.rows || round == kResends) {
      const std::string reason =
          batch_refusal_.rows > 0 ? batch_refusal_.reason : std::string(kSkippedNotStored);
      for (gps::GpsFix& fix : *missing) set_aside_.push_back(RefusedFix{std::move(fix), reason});
      batch_refusal_ = {};
      return inserted;
    }
    const std::size_t unstored = missing->size() - batch_refusal_.rows;
    log::warn(log::Target::Db,
              "{} of {} fixes the server skipped were not stored; sending them again", unstored,
              fixes.size());
    // The resend finds the refused rows again.
    batch_refusal_ = {};
    Result<std::uint64_t> again = insert_or_halve(*missing);
    if (!again) return again;
    inserted += *again;
  }
}

Result<std::vector<gps::GpsFix>> TrackWriter::not_stored(std::span<const gps::GpsFix> fixes) {
  std::vector<std::uint64_t> aside;
  for (const RefusedFix& row : set_aside_) aside.push_back(row.fix.fix_key);
  std::sort(aside.begin(), aside.end());
  const auto is_aside = [&](std::uint64_t key) {
    return std::binary_search(aside.begin(), aside.end(), key);
  };
  // A fix without a key is never skipped for one.
  std::vector<std::uint64_t> keys;
  for (const gps::GpsFix& fix : fixes) {
    if (fix.fix_key != 0 && !is_aside(fix.fix_key)) keys.push_back(fix.fix_key);
  }
  Result<std::vector<std::uint64_t>> stored = store_->stored_keys(keys);
  if (!stored) return std::move(stored).error();
  std::sort(stored->begin(), stored->end());
  std::vector<gps::GpsFix> missing;
  for (const gps::GpsFix& fix : fixes) {
    if (fix.fix_key != 0 && !is_aside(fix.fix_key) &&
        !std::binary_search(stored->begin(), stored->end(), fix.fix_key)) {
      missing.push_back(fix);
    }
  }
  return missing;
}

void TrackWriter::batch_stored(std::size_t sent, std::size_t sent_ubx, std::uint64_t inserted,
                               std::uint64_t still_waiting) {
  count_stored(sent, sent_ubx, inserted);
  note_stored(sent, inserted);
  database_up_ = true;
  failures_in_row_ = 0;
  outage_.succeeded(sent, still_waiting);
}

void TrackWriter::count_stored(std::size_t sent, std::size_t sent_ubx, std::uint64_t inserted) {
  // The store counts rows, not kinds: the fixes set aside are known, and of
  // a batch of one kind every row inserted is of that kind. A batch of both
  // (a switch between NAV-PVT and GGA) that lost rows otherwise, to keys or
  // refusals, is shared out in proportion; the sum stays exact.
  std::size_t aside_ubx = 0;
  for (const RefusedFix& row : set_aside_) aside_ubx += row.fix.protocol == "ubx" ? 1 : 0;
  const std::uint64_t ubx = sent_ubx - std::min(sent_ubx, aside_ubx);
  const std::uint64_t nmea =
      (sent - sent_ubx) - std::min(sent - sent_ubx, set_aside_.size() - aside_ubx);
  const std::uint64_t candidates = ubx + nmea;
  const std::uint64_t ubx_part = candidates == 0          ? 0
                                 : inserted >= candidates ? ubx
                                                          : inserted * ubx / candidates;
  stored_ubx_ += ubx_part;
  stored_nmea_ += inserted - ubx_part;
}

void TrackWriter::note_stored(std::size_t sent, std::uint64_t inserted) {
  Refusal refused = std::exchange(batch_refusal_, Refusal{});
  const std::uint64_t aside = set_aside_.size();
  const std::uint64_t skipped =
      sent - std::min<std::uint64_t>(sent, inserted + refused.rows + aside);
  if (skipped > 0) {
    log::info(log::Target::Db,
              "{} of {} fixes were stored already (sent again after a failure); skipped",
              skipped, sent);
  }
  if (aside > 0) {
    // Kept in the backlog file, but no longer for the server: a person's.
    dropped_ += aside;
    refused_ += aside;
    set_aside_unreported_.add(Refusal{aside, set_aside_.front().reason});
    set_aside_.clear();
  }
  if (refused.rows > 0) {
    dropped_ += refused.rows;
    refused_ += refused.rows;
    refused_unreported_.add(std::move(refused));
  }
  report_refused(false);
}

void TrackWriter::report_refused(bool final) {
  // A person has to act, but a table that refuses every fix must not fill
  // the log: the first at once, then at most one line a minute.
  const Clock::time_point now = Clock::now();
  const auto due = [&](const Refusal& unreported, std::optional<Clock::time_point>& at) {
    if (unreported.rows == 0) return false;
    if (!final && at && now - *at < std::chrono::minutes(1)) return false;
    at = now;
    return true;
  };
  if (due(refused_unreported_, refused_reported_at_)) {
    log::warn(log::Target::Db, "{} fixes refused by the server and not stored: {}",
              refused_unreported_.rows, refused_unreported_.reason);
    refused_unreported_ = {};
  }
  if (due(set_aside_unreported_, set_aside_reported_at_)) {
    log::error(log::Target::Db,
               "{} fixes refused by the server, set aside in the refused table of the backlog "
               "({}): {}",
               set_aside_unreported_.rows, backlog_.summary().where, set_aside_unreported_.reason);
    set_aside_unreported_ = {};
  }
}

void TrackWriter::pause_until(Clock::time_point until) {
  wait_for_writer_work(until, [&] { return give_up_; });
}

std::uint64_t TrackWriter::waiting() {
  std::lock_guard lock(mu_);
  return backlog_.size() + queue_.waiting();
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
    const std::optional<Clock::time_point> oldest = queue_.oldest_waiting();
    if (!oldest && writer_idle_) {
      spool_alarm_.set(Clock::time_point::max());
    } else {
      spool_alarm_.set(std::max(oldest.value_or(now) + kSpoolAfter, now + kSpoolTick));
    }
  }
}

void TrackWriter::spool(std::unique_lock<std::mutex>& lock, Clock::time_point cutoff,
                        bool everything) {
  SpoolQueue::Spooled take = queue_.take_due(cutoff, everything);
  if (take.fixes.empty() && take.overflow == 0) return;
  spooling_ = true;
  lock.unlock();

  BacklogReader::Appended appended;
  if (!take.fixes.empty()) appended = backlog_.append(take.fixes);
  if (appended.dropped > 0) {
    log::warn(log::Target::Db, "backlog full: dropped the {} oldest fixes", appended.dropped);
  }
  if (take.overflow > 0) {
    log::warn(log::Target::Db, "dropped {} fixes: the backlog could not keep up", take.overflow);
  }
  dropped_ += appended.dropped + take.overflow;

  // Never wait for the backlog while holding mu_: submit() takes mu_, and
  // the writer may hold the backlog through a sync to disk.
  lock.lock();
  queue_.spooled(take.from_flight, take.fixes.size(), appended.last_seq, appended.generation);
  spooling_ = false;
  writer_bell_.ring();
}

}  // namespace tervald::db
