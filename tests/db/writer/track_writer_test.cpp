// The writer's logic against a store of the test's own: which batches it
// sends, what a failure leads to and what reaches the log. Against a real
// server, see tests/db/track_db_test.cpp.
#include "db/writer/track_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <mutex>
#include <set>

#include "db/backlog/backlog_file.h"
#include "db/backlog/memory_backlog.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tervald::db {
namespace {

using namespace std::chrono_literals;

// What the store saw, shared with the test: the fixes stored (by their
// altitude, which the test numbers from 1) in order, the size
// of every insert, and a rule that makes an insert fail.
struct StoreLog {
  std::mutex mu;
  std::vector<std::uint64_t> stored;
  std::set<std::uint64_t> keys;
  std::vector<std::size_t> inserts;
  // Fixes (by altitude) skipped without being stored, and how many more times.
  std::map<std::uint64_t, int> vanish;
  // The failure of an insert of these fixes, if it fails.
  std::function<std::optional<FailureKind>(std::span<const gps::GpsFix>)> fail;

  std::vector<std::uint64_t> stored_alts() {
    std::lock_guard lock(mu);
    return stored;
  }
};

class TestStore final : public FixStore {
 public:
  explicit TestStore(std::shared_ptr<StoreLog> log) : log_(std::move(log)) {}

  Result<std::uint64_t> insert(std::span<const gps::GpsFix> fixes) override {
    std::lock_guard lock(log_->mu);
    log_->inserts.push_back(fixes.size());
    if (log_->fail) {
      if (const std::optional<FailureKind> kind = log_->fail(fixes)) {
        last_ = *kind;
        return Error("the test refuses").context("failed to insert track record");
      }
    }
    // A row above the ceiling fails the statement it is in.
    for (const gps::GpsFix& fix : fixes) {
      if (fix.alt >= 1000) {
        last_ = FailureKind::RowRefused;
        return Error("above the ceiling").context("failed to insert track record");
      }
    }
    std::uint64_t inserted = 0;
    for (const gps::GpsFix& fix : fixes) {
      if (int& left = log_->vanish[static_cast<std::uint64_t>(fix.alt)]; left > 0) {
        --left;
        continue;
      }
      if (!log_->keys.insert(fix.fix_key).second) continue;
      log_->stored.push_back(static_cast<std::uint64_t>(fix.alt));
      ++inserted;
    }
    return inserted;
  }
  Result<std::vector<std::uint64_t>> stored_keys(std::span<const std::uint64_t> keys) override {
    std::lock_guard lock(log_->mu);
    std::vector<std::uint64_t> found;
    for (std::uint64_t key : keys) {
      if (log_->keys.count(key) > 0) found.push_back(key);
    }
    return found;
  }
  Refusal take_refusal() override { return {}; }
  Result<void> write_status(std::string_view, std::string_view) override { return {}; }
  FailureKind last_failure() const override { return last_; }
  std::size_t server_count() const override { return 1; }
  void close() override {}

 private:
  std::shared_ptr<StoreLog> log_;
  FailureKind last_ = FailureKind::ConnectionLost;
};

WriterSettings settings_for(std::shared_ptr<StoreLog> log) {
  WriterSettings settings;
  settings.plane_id = "HB-ZKA";
  settings.open_store = [log](FailureKind&) -> Result<std::unique_ptr<FixStore>> {
    return std::unique_ptr<FixStore>(std::make_unique<TestStore>(log));
  };
  return settings;
}

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 1; k <= n; ++k) out.push_back(k);
  return out;
}

// Whatever the failure, every fix arrives once and in order; only an
// outage is logged, once, and a conflict is counted, not logged.
TEST(TrackWriter, FailuresEndWithEveryFixStoredOnceInOrder) {
  struct Case {
    const char* name;
    FailureKind kind;
    int failures;  // inserts that fail, from the first
    std::size_t errors;
    std::string_view error_start;
  };
  const Case cases[] = {
      {"conflicts", FailureKind::RetrySameBatch, 3, 0, ""},
      {"conflicts past the quick retries", FailureKind::RetrySameBatch, 10, 1,
       "database unavailable: failed to insert track record: the test refuses"},
      {"server away", FailureKind::ConnectionLost, 4, 1,
       "database unavailable: failed to insert track record: the test refuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<StoreLog>();
    int left = c.failures;
    log->fail = [&](std::span<const gps::GpsFix>) -> std::optional<FailureKind> {
      if (left == 0) return std::nullopt;
      --left;
      return c.kind;
    };
    test::LogCapture capture("info");
    TrackWriter writer(settings_for(log), std::make_unique<TestStore>(log));
    constexpr std::uint64_t kFixes = 40;
    for (std::uint64_t k = 1; k <= kFixes; ++k) {
      gps::GpsFix fix;
      fix.alt = static_cast<double>(k);
      writer.submit(fix);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(test::wait_until([&] { return log->stored_alts().size() == kFixes; }, 30s));
    EXPECT_EQ(writer.finish(10s), kFixes);
    EXPECT_EQ(log->stored_alts(), one_to(kFixes));
    const std::vector<std::string> errors = capture.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), c.errors) << testing::PrintToString(errors);
    if (c.errors > 0) {
      EXPECT_EQ(errors[0], c.error_start);
    }
  }
}

// Rows that fail on their own are found by halving and set aside with the
// server's text; the others of their batch are stored, in order.
TEST(TrackWriter, RowsRefusedAloneAreSetAsideAndTheRestStored) {
  auto log = std::make_shared<StoreLog>();
  auto backlog = std::make_unique<MemoryBacklog>(1ull << 30);
  MemoryBacklog* held = backlog.get();
  std::vector<gps::GpsFix> fixes;
  std::vector<std::uint64_t> expected;
  std::uint64_t expected_ubx = 0;
  for (std::uint64_t k = 1; k <= 300; ++k) {
    gps::GpsFix fix;
    fix.fix_key = 5000 + k;
    // Both kinds in one batch, and more refused rows of one kind than its
    // share of the batch.
    fix.protocol = k % 3 == 0 || k == 1 ? "ubx" : "nmea";
    const bool refused = k == 1 || k == 150 || k == 151 || k == 300;
    fix.alt = static_cast<double>(refused ? 1000 + k : k);
    if (!refused) expected.push_back(k);
    if (!refused && fix.protocol == "ubx") ++expected_ubx;
    fixes.push_back(fix);
  }
  ASSERT_TRUE(backlog->append(fixes));
  test::LogCapture capture("info");
  WriterSettings settings = settings_for(log);
  settings.backlog = std::move(backlog);
  TrackWriter writer(std::move(settings), std::make_unique<TestStore>(log));
  writer.finish(10s);
  EXPECT_EQ(log->stored_alts(), expected);
  EXPECT_EQ(writer.stored_ubx(), expected_ubx);
  EXPECT_EQ(writer.stored_nmea(), expected.size() - expected_ubx);
  std::vector<double> aside;
  for (const RefusedFix& row : held->refused()) {
    aside.push_back(row.fix.alt);
    EXPECT_EQ(row.reason, "above the ceiling");
  }
  EXPECT_EQ(aside, (std::vector<double>{1001, 1150, 1151, 1300}));
  EXPECT_EQ(held->size(), 0u);
  const std::vector<std::string> errors = capture.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0],
            "4 fixes refused by the server, set aside in the refused table of the backlog "
            "(memory): above the ceiling");
  // Halving costs a few statements per refused row, not one per row.
  EXPECT_LT(log->inserts.size(), 60u);
}

// A server skips rows without an error for a duplicate of any key (a
// cluster's AUTO_INCREMENT id handed out twice), not only fix_key's: the
// writer looks skipped rows up, sends those not stored again, and sets
// aside one the server keeps skipping instead of counting it as stored.
TEST(TrackWriter, RowsSkippedWithoutBeingStoredAreSentAgain) {
  auto log = std::make_shared<StoreLog>();
  auto backlog = std::make_unique<MemoryBacklog>(1ull << 30);
  MemoryBacklog* held = backlog.get();
  std::vector<gps::GpsFix> fixes;
  for (std::uint64_t k = 1; k <= 100; ++k) {
    gps::GpsFix fix;
    fix.fix_key = 7000 + k;
    fix.alt = static_cast<double>(k);
    fixes.push_back(fix);
  }
  log->vanish = {{10, 1}, {20, 2}, {30, 1000}};
  log->keys.insert(7000 + 50);  // stored by an earlier run
  ASSERT_TRUE(backlog->append(fixes));
  test::LogCapture capture("info");
  WriterSettings settings = settings_for(log);
  settings.backlog = std::move(backlog);
  TrackWriter writer(std::move(settings), std::make_unique<TestStore>(log));
  EXPECT_EQ(writer.finish(10s), 0u);

  std::vector<std::uint64_t> stored = log->stored_alts();
  std::sort(stored.begin(), stored.end());
  std::vector<std::uint64_t> expected = one_to(100);
  std::erase_if(expected, [](std::uint64_t alt) { return alt == 30 || alt == 50; });
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(writer.stored(), expected.size());
  ASSERT_EQ(held->refused().size(), 1u);
  EXPECT_EQ(held->refused()[0].fix.alt, 30);
  EXPECT_EQ(held->refused()[0].reason, "skipped by the server without being stored");
  EXPECT_EQ(held->size(), 0u);
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{
                "3 of 100 fixes the server skipped were not stored; sending them again",
                "2 of 100 fixes the server skipped were not stored; sending them again"}));
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{
                "1 of 100 fixes were stored already (sent again after a failure); skipped"}));
  EXPECT_EQ(capture.messages(log::Level::Error),
            (std::vector<std::string>{
                "1 fixes refused by the server, set aside in the refused table of the backlog "
                "(memory): skipped by the server without being stored"}));
}

// Statements that fail after earlier ones of their call committed, others
// slow enough that the spooler moves the batch in flight to the backlog
// file, and lost connections, at random (with a fixed seed): every fix
// arrives once.
TEST(TrackWriter, PartialCommitsAndSpoolingLoseNothing) {
  auto log = std::make_shared<StoreLog>();
  std::mt19937 rng(28);
  std::mutex rng_mu;
  const auto dice = [&](int n) {
    std::lock_guard lock(rng_mu);
    return static_cast<int>(rng() % static_cast<unsigned>(n));
  };
  log->fail = [&](std::span<const gps::GpsFix> fixes) -> std::optional<FailureKind> {
    if (dice(4) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(dice(1200)));
    if (dice(8) != 0) return std::nullopt;
    const auto committed = static_cast<std::size_t>(dice(static_cast<int>(fixes.size()) + 1));
    for (const gps::GpsFix& fix : fixes.first(committed)) {
      if (log->keys.insert(fix.fix_key).second) {
        log->stored.push_back(static_cast<std::uint64_t>(fix.alt));
      }
    }
    return dice(6) == 0 ? FailureKind::ConnectionLost : FailureKind::RetrySameBatch;
  };
  test::TempDir dir;
  auto file = BacklogFile::open(dir.file("backlog.sqlite3"), "owner", 1ull << 30);
  ASSERT_TRUE(file) << file.error().report();
  test::LogCapture capture("info");
  WriterSettings settings = settings_for(log);
  settings.backlog = std::move(*file);
  TrackWriter writer(std::move(settings), std::make_unique<TestStore>(log));
  constexpr std::size_t kFixes = 3000;
  for (std::size_t k = 1; k <= kFixes; ++k) {
    gps::GpsFix fix;
    fix.alt = static_cast<double>(k % 900);  // below the test store's ceiling
    writer.submit(fix);
    if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(dice(30)));
  }
  EXPECT_TRUE(test::wait_until([&] { return log->stored_alts().size() == kFixes; }, 60s));
  EXPECT_EQ(writer.finish(10s), kFixes);
  EXPECT_EQ(log->stored_alts().size(), kFixes);
  EXPECT_EQ(writer.backlog_fixes(), 0u);
}

}  // namespace
}  // namespace tervald::db
