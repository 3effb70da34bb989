#include "db/writer/backlog_reader.h"

#include "base/log.h"
#include "db/backlog/memory_backlog.h"
#include "db/writer/outage_log.h"

namespace tervald::db {

BacklogReader::BacklogReader(std::unique_ptr<Backlog> backlog, std::uint64_t memory_cap)
    : memory_cap_(memory_cap), backlog_(std::move(backlog)) {
  if (!backlog_) backlog_ = std::make_unique<MemoryBacklog>(memory_cap_);
  note_levels();
}

void BacklogReader::note_levels() {
  held_ = backlog_->size();
  bytes_ = backlog_->bytes();
  oldest_us_ = backlog_->oldest_captured_us();
}

BacklogReader::Appended BacklogReader::append(std::span<const gps::GpsFix> fixes) {
  std::lock_guard lock(mu_);
  Result<std::uint64_t> appended = backlog_->append(fixes);
  if (!appended) {
    fall_back_to_memory(appended.error());
    appended = backlog_->append(fixes);
  }
  Appended out;
  out.last_seq = appended ? *appended : 0;
  out.generation = generation_;
  out.dropped = backlog_->take_dropped();
  note_levels();
  return out;
}

std::span<const gps::GpsFix> BacklogReader::next(std::size_t max) {
  // job_ is idle here: sent() waits for the job next() starts.
  if (ahead_.valid) {
    std::swap(batch_, ahead_.fixes);
    batch_generation_ = ahead_.generation;
    ahead_.valid = false;
  } else {
    // Oldest first means after the batch delivered last.
    std::lock_guard lock(mu_);
    remove_locked(std::exchange(delivered_, std::nullopt));
    batch_generation_ = generation_;
    if (Result<void> read = backlog_->read_oldest(max, batch_); !read) {
      // Asked again it would fail again, as fast as the writer can ask.
      fall_back_to_memory(read.error());
      batch_.clear();
    }
    note_levels();
  }
  batch_fixes_.clear();
  if (batch_.empty()) {
    flush_removals();
    return {};
  }
  for (BackloggedFix& held : batch_) batch_fixes_.push_back(std::move(held.fix));
  const std::uint64_t last_seq = batch_.back().seq;
  job_.start([this, previous = std::exchange(delivered_, std::nullopt), last_seq,
              generation = batch_generation_, max] {
    std::lock_guard lock(mu_);
    remove_locked(previous);
    // Another backlog since: its seqs mean nothing here; the writer reads
    // it afresh. A failed read is logged when the writer reads again.
    ahead_.valid = generation == generation_ && backlog_->read_after(last_seq, max, ahead_.fixes);
    ahead_.generation = generation;
  });
  return batch_fixes_;
}

void BacklogReader::sent(bool stored) {
  job_.wait();
  if (batch_.empty()) return;
  if (stored) {
    // This batch's rows are stored; they leave the backlog with the next job.
    delivered_ = Delivered{batch_.back().seq, batch_generation_};
  } else {
    ahead_.valid = false;
  }
  batch_.clear();
}

void BacklogReader::flush_removals() {
  std::lock_guard lock(mu_);
  remove_locked(std::exchange(delivered_, std::nullopt));
}

void BacklogReader::remove_through(std::uint64_t last_seq, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  remove_locked(Delivered{last_seq, generation});
}

void BacklogReader::remove_locked(std::optional<Delivered> delivered) {
  if (delivered && delivered->generation == generation_) {
    if (Result<void> removed = backlog_->remove_through(delivered->through_seq); !removed) {
      // They will be sent again, and skipped by their keys.
      log::warn(log::Target::Db, "failed to remove delivered fixes from the backlog: {}",
                removed.error().chain_text());
    }
  }
  note_levels();
}

void BacklogReader::fall_back_to_memory(const Error& error) {
  // What the file holds stays there for the next start.
  log::warn(log::Target::Db, "backlog {} failed: {}; keeping the backlog in memory",
            backlog_->where(), error.chain_text());
  backlog_ = std::make_unique<MemoryBacklog>(memory_cap_);
  ++generation_;
  note_levels();
}

void BacklogReader::set_aside(std::span<const RefusedFix> rows) {
  std::lock_guard lock(mu_);
  if (Result<void> kept = backlog_->set_aside(rows); !kept) {
    fall_back_to_memory(kept.error());
    (void)backlog_->set_aside(rows);
  }
}

BacklogReader::Summary BacklogReader::summary() {
  std::lock_guard lock(mu_);
  return Summary{backlog_->size(), backlog_->where(), backlog_->durable()};
}

}  // namespace tervald::db
