/*
 * Keeps GPS fixes in a SQLite file until a database has taken them, with rows marked by owner so
 * that one file can hold the fixes of several databases or planes. Opening runs in a fixed order:
 * directory, lock, connection, schema, shape check, prepared statements, counts. After that,
 * append adds and drops in one transaction, read_after hands out batches, and remove_through
 * deletes what was delivered. The counts, byte total and oldest capture time live in memory beside
 * the table, so these methods must keep them in step with it. delivered_through_ ties them
 * together: rows at or below it count as gone even while a failed delete leaves them in the file.
 * If the file cannot be opened, open_backlog falls back to memory.
 */
#include "db/backlog/backlog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "db/backlog/memory_backlog.h"

namespace tervald::db {

namespace {

// Used when STATE_DIRECTORY is unset or empty.
constexpr std::string_view kDefaultStateDirectory = "/var/lib/tervald-ng";
// A row's storage apart from its texts: eighteen numbers, the owner's share
// of the index and SQLite's record headers. An estimate for the cap.
constexpr std::uint64_t kRowOverheadBytes = 160;
// Dropping stops this far below the cap, so that a full backlog drops (and
// warns) now and then rather than on every append.
constexpr std::uint64_t kDropSlackPercent = 1;

// Run at each open, so it must do no harm to a file that already has the tables; an older or
// foreign fixes table stays as it is, and check_shape judges it afterwards. The index on owner and
// seq lets one owner's rows be read in seq order without a sort. A change to the columns has to be
// carried into kInsert, kSetAside, kSelect, kColumns, bind_fix and read_after.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS fixes ("
    " seq INTEGER PRIMARY KEY,"
    " owner TEXT NOT NULL,"
    " fix_key INTEGER NOT NULL,"
    " captured_us INTEGER NOT NULL,"
    " fix_time_us INTEGER,"
    " lat REAL NOT NULL, lon REAL NOT NULL, alt REAL NOT NULL,"
    " sats INTEGER NOT NULL, fixqual INTEGER NOT NULL, rxname TEXT NOT NULL,"
    " crc INTEGER NOT NULL, agl REAL NOT NULL, protocol TEXT NOT NULL, raw_nmea TEXT,"
    " hacc REAL, vacc REAL, speed REAL, heading REAL, pdop REAL);"
    "CREATE INDEX IF NOT EXISTS fixes_by_owner ON fixes (owner, seq);"
    // Fixes the server refused on their own, kept for a person: the columns
    // of fixes after seq, so that INSERT INTO fixes SELECT puts them back.
    "CREATE TABLE IF NOT EXISTS refused ("
    " id INTEGER PRIMARY KEY,"
    " refused_at TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " owner TEXT NOT NULL,"
    " fix_key INTEGER NOT NULL,"
    " captured_us INTEGER NOT NULL,"
    " fix_time_us INTEGER,"
    " lat REAL NOT NULL, lon REAL NOT NULL, alt REAL NOT NULL,"
    " sats INTEGER NOT NULL, fixqual INTEGER NOT NULL, rxname TEXT NOT NULL,"
    " crc INTEGER NOT NULL, agl REAL NOT NULL, protocol TEXT NOT NULL, raw_nmea TEXT,"
    " hacc REAL, vacc REAL, speed REAL, heading REAL, pdop REAL);";

// The numbering must match bind_fix. seq is left out, so SQLite gives the row one more than the
// largest seq in the table, whoever owns that row.
constexpr const char* kInsert =
    "INSERT INTO fixes (owner, fix_key, captured_us, fix_time_us, lat, lon, alt, sats, fixqual,"
    " rxname, crc, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";
// refused_at in UTC, as SQLite's own date functions read it.
constexpr const char* kSetAside =
    "INSERT INTO refused (owner, fix_key, captured_us, fix_time_us, lat, lon, alt, sats, fixqual,"
    " rxname, crc, agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop, reason, refused_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,"
    " ?20, strftime('%Y-%m-%d %H:%M:%f', 'now'))";
// read_after picks these columns by position, counted from 0, and find_oldest takes captured_us at
// position 2, so a new column belongs at the end.
constexpr const char* kSelect =
    "SELECT seq, fix_key, captured_us, fix_time_us, lat, lon, alt, sats, fixqual, rxname, crc,"
    " agl, protocol, raw_nmea, hacc, vacc, speed, heading, pdop"
    " FROM fixes WHERE owner = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
// The owner condition keeps rows of other databases in the same file, whose seqs are interleaved
// with ours.
constexpr const char* kDeleteThrough = "DELETE FROM fixes WHERE owner = ?1 AND seq <= ?2";
// Rows delivered but not yet removed are no fixes to drop.
constexpr const char* kDropOldest =
    "DELETE FROM fixes WHERE seq IN"
    " (SELECT seq FROM fixes WHERE owner = ?1 AND seq > ?3 ORDER BY seq LIMIT ?2)";
// The lower bound is left out and the upper one counted, so that adjoining ranges such as (0, 40]
// and (40, 60] count no row twice.
constexpr const char* kCountBetween =
    "SELECT COUNT(*) FROM fixes WHERE owner = ?1 AND seq > ?2 AND seq <= ?3";

// A removal that fails (a full disk) is tried again after this pause,
// doubled on each failure up to the longest.
constexpr std::chrono::milliseconds kFirstRemovalRetry{1000};
// With the doubling, the pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the
// limit.
constexpr std::chrono::milliseconds kLongestRemovalRetry{60'000};

// A column the statements use, and the type affinity (SQLite's rules) that
// keeps what they bind as it was bound: a REAL fix_key would round the key,
// a numeric rxname would turn "1e3" into "1000.0".
struct ColumnShape {
  std::string_view name;
  // Compared with what affinity_of makes of the declared type.
  char affinity;  // 'I'nteger, 'R'eal, 'T'ext
  // True where a fix may lack the value and NULL is bound; a NOT NULL on such a column would make
  // those inserts fail.
  bool holds_null;
};
// The order here matters to nothing but the seen flags in check_shape, which use the same index.
constexpr ColumnShape kColumns[] = {
    {"seq", 'I', false},         {"owner", 'T', false},      {"fix_key", 'I', false},
    {"captured_us", 'I', false}, {"fix_time_us", 'I', true}, {"lat", 'R', false},
    {"lon", 'R', false},         {"alt", 'R', false},        {"sats", 'I', false},
    {"fixqual", 'I', false},     {"rxname", 'T', false},     {"crc", 'I', false},
    {"agl", 'R', false},         {"protocol", 'T', false},   {"raw_nmea", 'T', true},
    {"hacc", 'R', true},         {"vacc", 'R', true},        {"speed", 'R', true},
    {"heading", 'R', true},      {"pdop", 'R', true},
};

// SQLite's affinity of a declared column type; 'B' for none, 'N' numeric.
char affinity_of(std::string type) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  // The order of the tests is SQLite's own and decides types that match twice: "FLOATING POINT"
  // contains INT and so is an integer type, not a real one.
  if (has("INT")) return 'I';
  if (has("CHAR") || has("CLOB") || has("TEXT")) return 'T';
  if (has("BLOB") || type.empty()) return 'B';
  if (has("REAL") || has("FLOA") || has("DOUB")) return 'R';
  // Types such as NUMERIC or BOOLEAN end here. No entry of kColumns has 'N' or 'B', so check_shape
  // refuses a needed column declared that way.
  return 'N';
}

// Locks <path>-lock for this backlog and writes this process's pid into it
// for the next one to name. An open file description lock: a second open
// of the file is refused in this process as in any other.
Result<UniqueFd> lock_backlog(const std::string& path) {
  // A file of its own, so that the lock does not meddle with the locks SQLite takes on the
  // database file.
  const std::string lock_path = path + "-lock";
  // O_NOFOLLOW makes the open fail if the name is a symbolic link. The descriptor carries the
  // lock: it must stay open as long as the backlog is used, and closing it lets the next process
  // in.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd.valid()) return Error::os(errno).context(fmt::format("could not open {}", lock_path));
  // The zeroed fields matter: start and length 0 cover the whole file, and open file description
  // locks demand a l_pid of 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    // These two errors mean that someone else holds the lock; others are real failures and are
    // reported as such.
    if (errno != EAGAIN && errno != EACCES) {
      return Error::os(errno).context(fmt::format("could not lock {}", lock_path));
    }
    char text[24] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    long pid = 0;
    // A failed read gives -1, which becomes an empty range; from_chars then reports an error and
    // the message goes without a pid. Parsing stops at the newline after the digits.
    const auto [end, ec] = std::from_chars(text, text + std::max<ssize_t>(n, 0), pid);
    // Empty while the holder has only just taken the lock.
    if (ec == std::errc() && pid > 0) return Error(fmt::format("it is in use by process {}", pid));
    return Error("it is in use by another process");
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Only for the message above: a full disk that refuses it changes nothing.
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  return fd;
}

// What one fix adds to bytes_. For example, a 6-byte rxname, a 4-byte protocol and an 80-byte
// raw_nmea give 160 + 90 = 250.
std::uint64_t row_bytes(const gps::GpsFix& fix) {
  return kRowOverheadBytes + fix.rxname.size() + fix.protocol.size() +
         (fix.raw_nmea ? fix.raw_nmea->size() : 0);
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text must live unchanged
  // until the statement has run. The callers bind members or arguments that outlast the step, and
  // Resetter drops the pointers afterwards.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bind_optional(sqlite3_stmt* stmt, int index, const std::optional<double>& v);

// The owner and the fix, as ?1 to ?19 of kInsert and kSetAside.
void bind_fix(sqlite3_stmt* s, std::string_view owner, const gps::GpsFix& fix) {
  bind_text(s, 1, owner);
  // Keys above the signed range are stored as negative numbers; read_after casts them back to the
  // same 64 bits.
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(fix.fix_key));
  sqlite3_bind_int64(s, 3, fix.captured_us);
  // Left unbound when absent, which SQLite takes as NULL. This relies on Resetter having cleared
  // what the previous fix bound; the same goes for raw_nmea.
  if (fix.fix_time_us) sqlite3_bind_int64(s, 4, *fix.fix_time_us);
  sqlite3_bind_double(s, 5, fix.lat);
  sqlite3_bind_double(s, 6, fix.lon);
  sqlite3_bind_double(s, 7, fix.alt);
  sqlite3_bind_int64(s, 8, fix.sats);
  sqlite3_bind_int64(s, 9, fix.fixqual);
  bind_text(s, 10, fix.rxname);
  sqlite3_bind_int(s, 11, fix.crc ? 1 : 0);
  sqlite3_bind_double(s, 12, fix.agl);
  bind_text(s, 13, fix.protocol);
  if (fix.raw_nmea) bind_text(s, 14, *fix.raw_nmea);
  bind_optional(s, 15, fix.hacc);
  bind_optional(s, 16, fix.vacc);
  bind_optional(s, 17, fix.speed);
  bind_optional(s, 18, fix.heading);
  bind_optional(s, 19, fix.pdop);
}

void bind_optional(sqlite3_stmt* stmt, int index, const std::optional<double>& v) {
  if (v) {
    sqlite3_bind_double(stmt, index, *v);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

std::optional<double> column_optional(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt, index);
}

std::string column_text(sqlite3_stmt* stmt, int index) {
  // The text is fetched before its length, because sqlite3_column_bytes then gives the length of
  // that UTF-8 form. NULL comes back as an empty string, so callers that must tell the two apart
  // look at the column type first.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))
                         : std::string();
}

// Resets the statement whatever way the caller leaves.
struct Resetter {
  sqlite3_stmt* stmt;
  ~Resetter() {
    sqlite3_reset(stmt);
    // A reset alone keeps the bound values. Without this, a fix with no fix_time_us would be
    // stored with the time of the fix before it.
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

// Makes the text that marks this daemon's rows. It is stored with them, so a change of its format
// would turn the fixes already in a file into another owner's, which are not delivered.
std::string backlog_owner(const DatabaseConfig& database, std::string_view plane_id) {
  if (!database.hosts.empty()) {
    // A cluster is the same database whatever order a daemon lists its nodes in.
    std::vector<std::string> hosts = database.hosts;
    // Sorted on a copy: the nodes "b" and "a" with database "geo" and plane "P1" give "a,b/geo P1"
    // in either order.
    std::sort(hosts.begin(), hosts.end());
    return fmt::format("{}/{} {}", fmt::join(hosts, ","), database.database, plane_id);
  }
  return fmt::format("{}:{}/{} {}", database.host, database.port, database.database, plane_id);
}

std::string default_backlog_path(std::string_view plane_id) {
  std::string dir(kDefaultStateDirectory);
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // The variable may list several directories separated by colons; the first is taken. Without a
    // colon, find returns npos and substr keeps the whole value.
    dir = std::string_view(state).substr(0, std::string_view(state).find(':'));
  }
  std::string name;
  // An empty id counts as changed too, so that its file name still gets a distinguishing suffix.
  bool changed = plane_id.empty();
  for (const char c : plane_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
    changed |= !plain;
  }
  // Replacing characters can make two ids alike: "a/b" and "a.b" both become "a_b". The hash of
  // the original id keeps their files apart, while an id of plain characters keeps its readable
  // name.
  if (changed) {
    // FNV-1a over the PlaneID as written.
    std::uint32_t hash = 2166136261u;
    for (const char c : plane_id) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    name += fmt::format("-{:08x}", hash);
  }
  return fmt::format("{}/backlog-{}.sqlite3", dir, name);
}

// Takes over a lock and a connection that are already open. The object is not usable yet: open
// still has to set up the file, prepare the statements and load the counts.
BacklogFile::BacklogFile(std::string path, std::string owner, std::uint64_t max_bytes,
                         UniqueFd lock, detail::SqliteHandle db)
    : path_(std::move(path)),
      owner_(std::move(owner)),
      max_bytes_(max_bytes),
      lock_(std::move(lock)),
      db_(std::move(db)) {}

// SQLite keeps the message of the latest call on the connection, so this must be called before a
// ROLLBACK or any other statement replaces it.
Error BacklogFile::sqlite_error(std::string_view what) const {
  return Error(fmt::format("{}: {}", what, sqlite3_errmsg(db_.get())));
}

Result<std::unique_ptr<BacklogFile>> BacklogFile::open(const std::string& path, std::string owner,
                                                       std::uint64_t max_bytes) {
  const std::string context = fmt::format("could not open backlog file {}", path);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Makes the last directory of the path but not those above it. One that exists already is fine.
  if (!parent.empty() && ::mkdir(parent.c_str(), 0750) != 0 && errno != EEXIST) {
    return Error::os(errno).context(fmt::format("could not create {}", parent.string())).context(context);
  }
  // Two processes on one file would each count rows the other delivers and
  // removes; the second looks no further.
  Result<UniqueFd> lock = lock_backlog(path);
  if (!lock) return std::move(lock).error().context(context);
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, which holds as long as calls are
  // serialised, as Backlog demands.
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // Takes the handle before the result is looked at: SQLite usually returns one even when the open
  // fails, and that one needs closing too.
  detail::SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    return Error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)).context(context);
  }
  std::unique_ptr<BacklogFile> file(
      new BacklogFile(path, std::move(owner), max_bytes, std::move(*lock), std::move(db)));
  // Another connection, such as a person's SQLite shell, may hold the file for a moment; SQLite
  // then retries for up to two seconds before a statement fails as busy.
  sqlite3_busy_timeout(file->db_.get(), 2000);
  // WAL: appends do not block the reads of a delivery, and a crash leaves a
  // consistent file. FULL: each commit reaches the disk before it returns.
  const char* setup =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = OFF;";
  if (sqlite3_exec(file->db_.get(), setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(file->db_.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return file->sqlite_error("could not set up the file").context(context);
  }
  // The order of these three counts: the shape check explains a wrong table better than a failed
  // prepare would, and load_counts ends in find_oldest, which needs the prepared select_.
  if (Result<void> r = file->check_shape(); !r) return std::move(r).error().context(context);
  if (Result<void> r = file->prepare_all(); !r) return std::move(r).error().context(context);
  if (Result<void> r = file->load_counts(); !r) return std::move(r).error().context(context);
  return file;
}

Result<void> BacklogFile::prepare_all() {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy file shows before the first insert and
  // not in the middle of a batch.
  const std::pair<detail::SqliteStmt*, const char*> statements[] = {
      {&insert_, kInsert},          {&select_, kSelect},         {&delete_through_, kDeleteThrough},
      {&drop_, kDropOldest},        {&begin_, "BEGIN IMMEDIATE"}, {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},     {&count_between_, kCountBetween},
      {&set_aside_, kSetAside},
  };
  for (const auto& [slot, sql] : statements) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return sqlite_error("could not prepare a statement");
    }
    slot->reset(stmt);
  }
  return ok();
}

// Compares the fixes table in the file with kColumns, since CREATE TABLE IF NOT EXISTS accepts any
// table of that name. Extra columns are allowed as long as the inserts can leave them out.
Result<void> BacklogFile::check_shape() {
  const auto wrong = [](std::string_view what) {
    return Error(fmt::format("its fixes table is not the one this daemon makes: {}", what));
  };
  // A view, or a table WITHOUT ROWID, has no rowid for seq to stand for.
  sqlite3_stmt* probe = nullptr;
  const int probed = sqlite3_prepare_v2(db_.get(), "SELECT rowid FROM fixes", -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (probed != SQLITE_OK) return wrong("it has no rowid");

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "PRAGMA table_info(fixes)", -1, &raw, nullptr) != SQLITE_OK) {
    return sqlite_error("could not read the table's columns");
  }
  detail::SqliteStmt stmt(raw);
  bool seen[std::size(kColumns)] = {};
  int rc = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string name = column_text(raw, 1);
    const std::string type = column_text(raw, 2);
    const bool not_null = sqlite3_column_int(raw, 3) != 0;
    const bool has_default = sqlite3_column_type(raw, 4) != SQLITE_NULL;
    const int key = sqlite3_column_int(raw, 5);
    const auto* column = std::find_if(std::begin(kColumns), std::end(kColumns),
                                      [&](const ColumnShape& c) { return c.name == name; });
    if (column == std::end(kColumns)) {
      // The inserts give it no value.
      if (not_null && !has_default) return wrong(fmt::format("column {} is NOT NULL", name));
      if (key != 0) return wrong(fmt::format("column {} is part of the primary key", name));
      continue;
    }
    seen[column - std::begin(kColumns)] = true;
    if (column->name == "seq") {
      // Only this makes seq the rowid, given by SQLite and growing.
      std::string upper = type;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The type must be exactly INTEGER. A column declared "INT PRIMARY KEY" has integer affinity
      // as well but is no alias of the rowid, so SQLite would not fill it in.
      if (key != 1 || upper != "INTEGER") return wrong("seq is not its INTEGER PRIMARY KEY");
      continue;
    }
    // Catches a key made of several columns: there seq can still be number 1, while the other
    // columns carry 2 and up.
    if (key != 0) return wrong(fmt::format("column {} is part of the primary key", name));
    if (affinity_of(type) != column->affinity) {
      return wrong(fmt::format("column {} is of type '{}'", name, type));
    }
    if (column->holds_null && not_null) return wrong(fmt::format("column {} is NOT NULL", name));
  }
  // The loop also ends on an error, and the columns seen until then would wrongly look like a
  // table with some missing.
  if (rc != SQLITE_DONE) return sqlite_error("could not read the table's columns");
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (!seen[i]) return wrong(fmt::format("column {} is missing", kColumns[i].name));
  }
  return ok();
}

// Sets the counts from what an earlier run left, in one pass over the table grouped by owner. Rows
// of other owners go to foreign_ for the log and do not count against this backlog's cap.
Result<void> BacklogFile::load_counts() {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT owner, COUNT(*), SUM(length(rxname) + length(protocol) + IFNULL(length(raw_nmea), 0))"
      " FROM fixes GROUP BY owner ORDER BY owner";
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    return sqlite_error("could not count the fixes");
  }
  detail::SqliteStmt stmt(raw);
  int rc = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string owner = column_text(raw, 0);
    const auto count = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 1));
    if (owner == owner_) {
      count_ = count;
      bytes_ = count * kRowOverheadBytes + static_cast<std::uint64_t>(sqlite3_column_int64(raw, 2));
    } else {
      foreign_.emplace_back(owner, count);
    }
  }
  if (rc != SQLITE_DONE) return sqlite_error("could not count the fixes");
  find_oldest();
  return ok();
}

// Stores the rows in one transaction, so either the whole batch is set aside or none of it. The
// fixes table and the counts are not touched: taking the same fixes out of delivery is a separate
// remove_through.
Result<void> BacklogFile::set_aside(std::span<const RefusedFix> rows) {
  if (sqlite3_step(begin_.get()) != SQLITE_DONE) {
    sqlite3_reset(begin_.get());
    return sqlite_error("could not begin a transaction");
  }
  sqlite3_reset(begin_.get());
  sqlite3_stmt* s = set_aside_.get();
  for (const RefusedFix& row : rows) {
    Resetter reset{s};
    bind_fix(s, owner_, row.fix);
    bind_text(s, 20, row.reason);
    if (sqlite3_step(s) != SQLITE_DONE) {
      // The message is taken before the rollback, which would replace it.
      Error e = sqlite_error("could not set a refused fix aside");
      sqlite3_step(rollback_.get());
      sqlite3_reset(rollback_.get());
      return e;
    }
  }
  if (sqlite3_step(commit_.get()) != SQLITE_DONE) {
    sqlite3_reset(commit_.get());
    Error e = sqlite_error("could not commit");
    sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
    return e;
  }
  sqlite3_reset(commit_.get());
  return ok();
}

// Inserts and drops in one transaction, and changes the members after the commit, so that a
// failure at any step leaves both the file and the counts as they were.
Result<std::uint64_t> BacklogFile::append(std::span<const gps::GpsFix> fixes) {
  if (sqlite3_step(begin_.get()) != SQLITE_DONE) {
    sqlite3_reset(begin_.get());
    return sqlite_error("could not begin a transaction");
  }
  sqlite3_reset(begin_.get());
  const auto fail = [&](std::string_view what) -> Error {
    Error e = sqlite_error(what);
    sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
    return e;
  };
  std::uint64_t added_bytes = 0;
  sqlite3_stmt* s = insert_.get();
  for (const gps::GpsFix& fix : fixes) {
    Resetter reset{s};
    bind_fix(s, owner_, fix);
    if (sqlite3_step(s) != SQLITE_DONE) return fail("could not store a fix");
    added_bytes += row_bytes(fix);
  }
  // Read before the drop, which may delete even the newest row when the cap is very small; the seq
  // returned is still that of the last insert.
  const auto last_seq = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_.get()));
  std::uint64_t drop = 0;
  const std::uint64_t bytes = bytes_ + added_bytes;
  const std::uint64_t count = count_ + fixes.size();
  if (bytes > max_bytes_ && count > 0) {
    const std::uint64_t target = max_bytes_ - max_bytes_ * kDropSlackPercent / 100;
    const std::uint64_t average = bytes / count;
    // The number of average fixes that brings the total down to the target, rounded up. With a cap
    // of 1,000,000 the target is 990,000; 5,001 fixes of 200 bytes are 1,000,200, so (10,200 +
    // 199) / 200 = 51 are dropped and 990,000 bytes remain.
    drop = std::min<std::uint64_t>(count, (bytes - target + average - 1) / average);
    Resetter reset{drop_.get()};
    bind_text(drop_.get(), 1, owner_);
    sqlite3_bind_int64(drop_.get(), 2, static_cast<sqlite3_int64>(drop));
    sqlite3_bind_int64(drop_.get(), 3, static_cast<sqlite3_int64>(delivered_through_));
    if (sqlite3_step(drop_.get()) != SQLITE_DONE) return fail("could not drop the oldest fixes");
    // The rows really deleted, which can be fewer than asked for because delivered rows still in
    // the file are passed over.
    drop = static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
  }
  if (sqlite3_step(commit_.get()) != SQLITE_DONE) {
    sqlite3_reset(commit_.get());
    return fail("could not commit");
  }
  sqlite3_reset(commit_.get());
  // Tested before count_ changes: into an empty backlog the first new fix is the oldest. If the
  // drop takes it, find_oldest below corrects the value.
  if (count_ == 0 && !fixes.empty()) oldest_us_ = fixes.front().captured_us;
  count_ = count - drop;
  // The dropped rows are taken off at the average size, as their texts were not read, so bytes_ is
  // an estimate that starts from 0 again when the backlog runs empty.
  bytes_ = count_ == 0 ? 0 : bytes - (count > 0 ? bytes / count * drop : 0);
  dropped_ += drop;
  if (drop > 0) find_oldest();
  return last_seq;
}

Result<void> BacklogFile::read_after(std::uint64_t seq, std::size_t max,
                                     std::vector<BackloggedFix>& out) {
  out.clear();
  // Rows delivered and not yet removed are not read again.
  const bool from_oldest = seq <= delivered_through_;
  // The same statement serves find_oldest, so the two must not run within each other.
  sqlite3_stmt* s = select_.get();
  Resetter reset{s};
  bind_text(s, 1, owner_);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(std::max(seq, delivered_through_)));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(max));
  int rc = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    BackloggedFix held;
    held.seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    gps::GpsFix& fix = held.fix;
    fix.fix_key = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    fix.captured_us = sqlite3_column_int64(s, 2);
    if (sqlite3_column_type(s, 3) != SQLITE_NULL) fix.fix_time_us = sqlite3_column_int64(s, 3);
    fix.lat = sqlite3_column_double(s, 4);
    fix.lon = sqlite3_column_double(s, 5);
    fix.alt = sqlite3_column_double(s, 6);
    fix.sats = static_cast<std::uint32_t>(sqlite3_column_int64(s, 7));
    fix.fixqual = static_cast<std::uint32_t>(sqlite3_column_int64(s, 8));
    fix.rxname = column_text(s, 9);
    fix.crc = sqlite3_column_int(s, 10) != 0;
    fix.agl = sqlite3_column_double(s, 11);
    fix.protocol = column_text(s, 12);
    if (sqlite3_column_type(s, 13) != SQLITE_NULL) fix.raw_nmea = column_text(s, 13);
    fix.hacc = column_optional(s, 14);
    fix.vacc = column_optional(s, 15);
    fix.speed = column_optional(s, 16);
    fix.heading = column_optional(s, 17);
    fix.pdop = column_optional(s, 18);
    out.push_back(std::move(held));
  }
  if (rc != SQLITE_DONE) {
    // Rows read before the error are thrown away, so that a caller is not given part of a batch.
    out.clear();
    return sqlite_error("could not read fixes");
  }
  // Fewer rows than asked for means that the read reached the end, and a start at the oldest means
  // that nothing was skipped. With count_ at 10, a max of 500 and 8 rows read, count_ becomes 8. A
  // read that starts further on proves nothing about the rows before it.
  if (from_oldest && out.size() < max && out.size() != count_) {
    // What is there is what counts: a count no read can meet would have
    // the writer ask for ever.
    count_ = out.size();
    // The rows are at hand, so the exact sizes replace the estimate.
    bytes_ = 0;
    for (const BackloggedFix& held : out) bytes_ += row_bytes(held.fix);
  }
  if (from_oldest && !out.empty()) oldest_us_ = out.front().fix.captured_us;
  return ok();
}

// Marks the fixes as delivered first and deletes them second. If the delete fails or has to wait,
// they leave the counts at once and undeleted_ remembers how many are still in the file.
Result<void> BacklogFile::remove_through(std::uint64_t seq) {
  const std::uint64_t before = delivered_through_;
  // Never moves back here, so a smaller seq cannot bring delivered rows into view again.
  delivered_through_ = std::max(delivered_through_, seq);
  const auto now = std::chrono::steady_clock::now();
  if (removal_backoff_.count() > 0 && now < retry_removal_at_) {
    // Not yet again: only the count changes.
    Result<std::uint64_t> rows = count_between(before, delivered_through_);
    if (!rows) return std::move(rows).error();
    forget(*rows);
    // The delete that succeeds later will report these rows too, and they must not be taken off
    // the count twice.
    undeleted_ += *rows;
    return ok();
  }
  sqlite3_stmt* s = delete_through_.get();
  Resetter reset{s};
  bind_text(s, 1, owner_);
  // Uses the highest seq delivered, not the argument, so that one delete also clears what earlier
  // failures left.
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(delivered_through_));
  // A removal lost to a power cut only sends those fixes again, and their
  // keys skip them: no sync to disk for it.
  sqlite3_exec(db_.get(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  const int rc = sqlite3_step(s);
  // The PRAGMA after it resets the connection's error.
  std::optional<Error> failed;
  if (rc != SQLITE_DONE) failed = sqlite_error("could not remove delivered fixes");
  // Put back on success and failure alike, before the next append, whose commits must reach the
  // disk.
  sqlite3_exec(db_.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  if (failed) {
    // From no pause, 0 doubled is raised to the first retry of one second.
    removal_backoff_ = std::clamp(removal_backoff_ * 2, kFirstRemovalRetry, kLongestRemovalRetry);
    retry_removal_at_ = now + removal_backoff_;
    // Delivered all the same: never read or counted again.
    if (Result<std::uint64_t> rows = count_between(before, delivered_through_)) {
      forget(*rows);
      undeleted_ += *rows;
    }
    return std::move(*failed);
  }
  const auto removed = static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
  // Takes off just the rows not yet forgotten. Of 100 fixes, a failed removal through 40 leaves a
  // count of 60 with 40 undeleted; a later one through 60 deletes 60 rows, forgets 60 - 40 = 20
  // and leaves 40.
  forget(removed - std::min(removed, undeleted_));
  undeleted_ = 0;
  removal_backoff_ = std::chrono::milliseconds{0};
  // Nothing delivered is left: when the table runs empty SQLite may hand
  // out small seqs again.
  delivered_through_ = 0;
  return ok();
}

// Takes delivered rows off the counts at their average size: 10 fixes of 2,000 bytes less 3 leave
// 7 of 1,400. The minimums keep the unsigned values from wrapping below zero if the counts had
// drifted from the file.
void BacklogFile::forget(std::uint64_t rows) {
  const std::uint64_t average = count_ > 0 ? bytes_ / count_ : 0;
  count_ -= std::min(count_, rows);
  bytes_ = count_ == 0 ? 0 : bytes_ - std::min(bytes_, average * rows);
  // With none left there is nothing to look up; the next append sets oldest_us_ when it finds
  // count_ at 0.
  if (rows > 0 && count_ > 0) find_oldest();
}

// Runs the select of read_after with a limit of one. It starts after delivered_through_, so
// callers must have moved that first.
void BacklogFile::find_oldest() {
  sqlite3_stmt* s = select_.get();
  Resetter reset{s};
  bind_text(s, 1, owner_);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(delivered_through_));
  sqlite3_bind_int64(s, 3, 1);
  // A failed read keeps the last value: only a metric reads it.
  if (sqlite3_step(s) == SQLITE_ROW) oldest_us_ = sqlite3_column_int64(s, 2);
}

Result<std::uint64_t> BacklogFile::count_between(std::uint64_t after, std::uint64_t through) {
  // Delivering the same seq twice, or a smaller one, adds no rows and needs no query.
  if (through <= after) return std::uint64_t{0};
  sqlite3_stmt* s = count_between_.get();
  Resetter reset{s};
  bind_text(s, 1, owner_);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(after));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(through));
  if (sqlite3_step(s) != SQLITE_ROW) return sqlite_error("could not count delivered fixes");
  return static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
}

std::uint64_t BacklogFile::take_dropped() {
  // Reading also sets the number back to 0, so that each drop is reported once.
  return std::exchange(dropped_, 0);
}

// Gives back a usable backlog even when the file fails: the daemon then runs on with a memory
// backlog of the same cap, and the warning says what is lost by it.
std::unique_ptr<Backlog> open_backlog(const BacklogConfig& config, const DatabaseConfig& database,
                                      std::string_view plane_id) {
  const std::string path = config.path.empty() ? default_backlog_path(plane_id) : config.path;
  // Widened to 64 bits before the shift, since 4096 MiB and more would overflow 32 bits. The
  // default of 512 gives 536,870,912 bytes.
  const std::uint64_t max_bytes = std::uint64_t{config.max_mb} << 20;
  Result<std::unique_ptr<BacklogFile>> file =
      BacklogFile::open(path, backlog_owner(database, plane_id), max_bytes);
  if (!file) {
    log::warn(log::Target::Db,
              "{}; keeping the backlog in memory (at most {} MiB, lost when the daemon stops)",
              file.error().chain_text(), config.max_mb);
    return std::make_unique<MemoryBacklog>(max_bytes);
  }
  // The statements that read, drop and delete fixes name this owner, so these rows stay until a
  // daemon with their owner text opens the file.
  for (const auto& [owner, count] : (*file)->foreign()) {
    log::warn(log::Target::Db,
              "backlog {} holds {} fixes for {}: kept there, not delivered to this database", path,
              count, owner);
  }
  if ((*file)->size() > 0) {
    log::info(log::Target::Db, "backlog {} holds {} fixes from an earlier run: delivering them first",
              path, (*file)->size());
  } else {
    log::debug(log::Target::Db, "backlog: {}", path);
  }
  return std::move(*file);
}

}  // namespace tervald::db
