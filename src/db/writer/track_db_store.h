// The writer's FixStore over the daemon's TrackDb.
#pragma once

#include "db/database_config.h"
#include "db/track_db.h"
#include "db/writer/fix_store.h"

namespace tervald::db {

class TrackDbStore final : public FixStore {
 public:
  explicit TrackDbStore(TrackDb db) : db_(std::move(db)) {}

  Result<std::uint64_t> insert(std::span<const gps::GpsFix> fixes) override {
    return db_.insert_tracks(fixes);
  }
  Result<std::vector<std::uint64_t>> stored_keys(std::span<const std::uint64_t> keys) override {
    return db_.stored_keys(keys);
  }
  Refusal take_refusal() override { return db_.take_refusal(); }
  Result<void> write_status(std::string_view text, std::string_view plane_id) override {
    return db_.write_status(text, plane_id);
  }
  FailureKind last_failure() const override { return db_.last_failure(); }
  std::size_t server_count() const override { return db_.server_count(); }
  void close() override { db_.close(); }

  TrackDb& db() { return db_; }

 private:
  TrackDb db_;
};

// Connects to `config`, creates or migrates the tables and checks that the
// user may write.
FixStoreOpener track_db_opener(DatabaseConfig config);

}  // namespace tervald::db
