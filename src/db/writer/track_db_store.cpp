/*
 * Builds the opener, which hands over a store only after connecting, preparing the tables and
 * checking writes.
 */
#include "db/writer/track_db_store.h"

namespace tervald::db {

FixStoreOpener track_db_opener(DatabaseConfig config) {
  return [config = std::move(config)](FailureKind& kind) -> Result<std::unique_ptr<FixStore>> {
    Result<TrackDb> db = TrackDb::connect(config, &kind);
    if (!db) return std::move(db).error();
    Result<void> ready = db->create_tables();
    if (ready) ready = db->check_writes();
    if (!ready) {
      // connect() was given kind, but the later steps were not, so it is read here before close().
      kind = db->last_failure();
      db->close();
      return std::move(ready).error();
    }
    return std::unique_ptr<FixStore>(std::make_unique<TrackDbStore>(std::move(*db)));
  };
}

}  // namespace tervald::db
