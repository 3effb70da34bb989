#include "db/migration.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/statements.h"

namespace tervald::db::detail {
namespace {

bool has(const std::vector<std::string>& names, std::string_view name) {
  // information_schema may report names in any case.
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::equal(n.begin(), n.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
}

}  // namespace

Result<void> migrate_track_history(ConnectionPool& pool) {
  Result<std::vector<std::string>> columns = pool.query_column(kTrackHistoryColumns);
  if (!columns) return std::move(columns).error();
  if (!has(*columns, "fix_time") || !has(*columns, "fix_key")) {
    log::info(log::Target::Db, "adding columns fix_time and fix_key to TrackHistory");
    if (Result<void> r = pool.run(kAddFixColumns); !r) return r;
    columns = pool.query_column(kTrackHistoryColumns);
    if (!columns) return std::move(columns).error();
  }

  std::string missing;
  for (std::string_view name : kInsertedColumns) {
    if (has(*columns, name)) continue;
    missing += missing.empty() ? "" : ", ";
    missing += name;
  }
  if (!missing.empty()) return Error("TrackHistory lacks columns the insert needs: " + missing);

  Result<std::vector<std::string>> indexes = pool.query_column(kFixKeyUniqueIndexes);
  if (!indexes) return std::move(indexes).error();
  if (indexes->empty()) {
    log::info(log::Target::Db, "adding the unique index fix_key to TrackHistory");
    if (Result<void> r = pool.run(kAddFixKeyIndex); !r) return r;
    indexes = pool.query_column(kFixKeyUniqueIndexes);
    if (!indexes) return std::move(indexes).error();
    if (indexes->empty()) return Error("TrackHistory has no unique index on fix_key");
  }
  return ok();
}

}  // namespace tervald::db::detail
