#include "db/migration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/statements.h"
#include "gps/fix_check.h"

namespace tervald::db::detail {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  // information_schema may report names in any case.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return same_name(n, name); });
}

// What a column must be for the insert's values to arrive unchanged. INSERT
// IGNORE turns a value that does not fit into a warning and stores what
// fits: a key clamped to INT collides with every other key, a text cut short
// or a coordinate rounded to an integer is stored as if it were right.
enum class Kind : std::uint8_t {
  Key,    // BIGINT UNSIGNED: every 64-bit fix key
  Text,   // text or bytes of at least `chars`
  Real,   // a number with a fraction
  Time,   // a date with a time of day
  Point,  // a geometry that takes a point
};

struct ColumnNeed {
  std::string_view column;
  Kind kind;
  std::size_t chars = 0;
};

constexpr ColumnNeed kColumnNeeds[] = {
    {"dtime", Kind::Time},       {"utctime", Kind::Time},
    {"lat", Kind::Real},         {"lon", Kind::Real},
    {"alt", Kind::Real},         {"rxname", Kind::Text, kPlaneIdChars},
    {"latlon", Kind::Point},     {"agl", Kind::Real},
    {"protocol", Kind::Text, 4}, {"raw_nmea", Kind::Text, gps::kMaxRawNmeaChars},
    {"hacc", Kind::Real},        {"vacc", Kind::Real},
    {"speed", Kind::Real},       {"heading", Kind::Real},
    {"pdop", Kind::Real},        {"fix_time", Kind::Time},
    {"fix_key", Kind::Key},
};

// One row of kTrackHistoryColumnTypes.
struct ColumnType {
  std::string name;
  std::string data_type;    // lower case, without size: "bigint"
  std::string column_type;  // as declared: "bigint(20) unsigned"
  std::optional<std::uint64_t> chars;
  std::optional<std::uint64_t> scale;
};

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<ColumnType> parse_column_type(std::string_view line) {
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  std::optional<std::string> name = from_hex(fields[0]);
  if (!name) return std::nullopt;
  ColumnType t{std::move(*name), std::string(fields[1]), std::string(line), number(fields[2]),
               number(fields[3])};
  for (char& c : t.data_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// What `need` asks for in words when `type` does not give it, else nothing.
std::optional<std::string> unmet(const ColumnNeed& need, const ColumnType& type) {
  const std::string& t = type.data_type;
  switch (need.kind) {
    case Kind::Key:
      if (t == "bigint" && type.column_type.find("unsigned") != std::string::npos)
        return std::nullopt;
      return "bigint unsigned";
    case Kind::Text:
      if (one_of(t, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "binary",
                     "varbinary", "tinyblob", "blob", "mediumblob", "longblob"}) &&
          type.chars.value_or(0) >= need.chars) {
        return std::nullopt;
      }
      return fmt::format("text of {} characters or more", need.chars);
    case Kind::Real:
      if (one_of(t, {"double", "float"}) || (t == "decimal" && type.scale.value_or(0) > 0)) {
        return std::nullopt;
      }
      return "double";
    case Kind::Time:
      if (one_of(t, {"datetime", "timestamp"})) return std::nullopt;
      return "datetime(6)";
    case Kind::Point:
      if (one_of(t, {"point", "geometry"})) return std::nullopt;
      return "point";
  }
  return std::nullopt;
}

// The declared type for a message, unless it is long or holds more than
// plain characters (an ENUM's values may hold anything).
std::string shown_type(const ColumnType& type) {
  const std::string& declared = type.column_type;
  const bool plain =
      declared.size() <= 64 &&
      std::all_of(declared.begin(), declared.end(), [](char c) { return c >= ' ' && c <= '~'; });
  return plain ? declared : type.data_type;
}

// Fails with "TrackHistory columns have types the insert cannot store: "
// and, for each, its name, its type and what it needs.
Result<void> check_column_types(ConnectionPool& pool) {
  Result<std::vector<std::string>> lines = pool.query_column(kTrackHistoryColumnTypes);
  if (!lines) return std::move(lines).error();
  std::vector<ColumnType> types;
  for (const std::string& line : *lines) {
    if (std::optional<ColumnType> t = parse_column_type(line)) types.push_back(std::move(*t));
  }
  std::string wrong;
  for (const ColumnNeed& need : kColumnNeeds) {
    const auto type = std::find_if(types.begin(), types.end(), [&](const ColumnType& t) {
      return same_name(t.name, need.column);
    });
    if (type == types.end()) continue;  // reported as missing before
    if (std::optional<std::string> wanted = unmet(need, *type)) {
      wrong += wrong.empty() ? "" : ", ";
      wrong += fmt::format("{} {} (needs {})", need.column, shown_type(*type), *wanted);
    }
  }
  if (!wrong.empty())
    return Error("TrackHistory columns have types the insert cannot store: " + wrong);
  return ok();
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
  if (Result<void> types = check_column_types(pool); !types) return types;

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
