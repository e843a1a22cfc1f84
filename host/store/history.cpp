// The history store: opening the file, writing records and the cache, and what retention
// asks of it. The schema, the row checksums and the listing past damage have files of
// their own (history_schema.cpp, history_checksum.cpp, history_walk.cpp).
#include "history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "history_schema.h"
#include "history_sqlite.h"

using history_schema::kSchemaVersion;
using history_sqlite::BindBytes;
using history_sqlite::ReadBlob;
using history_sqlite::ResetOnExit;
using history_sqlite::TypeName;

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The metrics count on a thread of their own and count again at their next write: a lock
// held longer than this leaves the figure out for a while, never the host waiting.
constexpr int kCountBusyTimeoutMs = 1000;
// Two hosts starting on a fresh file race for the switch to write-ahead logging, which
// SQLite does not wait for: the loser tries again for this long.
constexpr auto kSetUpRetryFor = std::chrono::seconds(5);
constexpr auto kSetUpRetryPause = std::chrono::milliseconds(20);

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
// SQLITE_BUSY. This reads the connection's latest error, so it has to be asked before another call
// on `db` replaces it.
bool IsBusy(sqlite3* db) {
  const int rc = sqlite3_extended_errcode(db) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The cases: "h.db" gives ".", "/h.db" gives "/" and "/data/h.db" gives "/data".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Names what is wrong with the path before SQLite is let near it: SQLite would block on
// a FIFO and call a directory without write permission "disk I/O error".
bool CheckPath(const std::string& path, bool writing, std::string& error) {
  const std::string which = "history " + path + ": ";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Kept at once: building the message may change errno.
    const int err = errno;
    // A missing file is fine for a writer, which goes on to create it if the directory allows
    // that; for a reader it is an error.
    if (err != ENOENT || !writing) {
      error = which + (err == ENOENT ? std::string("no such file") : std::strerror(err));
      return false;
    }
    const std::string dir = DirectoryOf(path);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      error = which + "cannot open: cannot create the file in " + dir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    error = which + "is " + FileKind(st.st_mode) + ", not a database file";
    return false;
  }
  if (!writing) return true;
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    error = which + "the file is read-only: " + std::strerror(errno);
    return false;
  }
  const std::string dir = DirectoryOf(path);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = which + "cannot write in " + dir +
            " (the write-ahead log is kept beside the file): " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file name as an SQLite URI path: every byte but the unreserved ones percent-encoded,
// so nothing in the name can add a URI parameter.
std::string UriPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    // A plain char may be negative, which isalnum must not be given and which would spoil the
    // shift and index below.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += c;
    } else {
      // Example: "?" is 0x3F, so it becomes "%3F" and cannot start the URI's query.
      uri += '%';
      uri += kHex[u >> 4];
      uri += kHex[u & 0x0F];
    }
  }
  return uri;
}

// Every connection to the history is made here: `name` (a path, or a URI when `flags` has
// SQLITE_OPEN_URI) opened with `flags` and hardened at once. nullptr and `why` (SQLite's
// words) when SQLite cannot open it.
sqlite3* OpenHardened(const std::string& name, int flags, std::string& why) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // A failed open usually still hands back a connection. Its message is copied into `why` before
  // the close, which frees it, and closing a null one does nothing.
  if (rc != SQLITE_OK) {
    why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The file may have been edited by hand: run none of its triggers or views, and refuse
  // writes that could corrupt it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  // These options go through C variable arguments, so the null has to be cast to the int pointer
  // SQLite reads there.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, static_cast<int*>(nullptr));
  return db;
}

}  // namespace

void HistoryStore::StatementDeleter::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

// Takes over `db`, which the destructor closes, so callers wrap a connection before anything else
// can fail.
HistoryStore::HistoryStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

HistoryStore::~HistoryStore() {
  // Finalized by hand because members are destroyed after this body, while sqlite3_close refuses a
  // connection that still has prepared statements and leaves it open. A new Statement member has
  // to be added to this list.
  for (Statement* s :
       {&append_,       &save_cache_,    &load_cache_,  &cached_ids_,         &begin_,
        &commit_,       &rollback_,      &all_records_, &records_of_data_id_, &latest_id_,
        &next_data_id_, &first_data_id_, &first_since_, &delete_oldest_,      &oldest_rows_,
        &delete_row_,   &rows_between_,  &last_row_id_, &rows_after_,         &add_device_,
        &find_device_,  &filtered_,      &device_id_,   &count_in_range_,     &ids_in_range_,
        &row_by_id_}) {
    s->reset();
  }
  sqlite3_close(db_);
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, std::string& error) {
  if (!CheckPath(path, true, error)) return nullptr;
  std::string why;
  sqlite3* db = OpenHardened(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, why);
  if (db == nullptr) {
    error = "history " + path + ": cannot open: " + why;
    return nullptr;
  }
  std::unique_ptr<HistoryStore> store(new HistoryStore(db, path));
  if (!store->InitialiseForWriting(error)) return nullptr;
  // A locked attempt that was later retried with success may have left its text here.
  error.clear();
  return store;
}

// Tries an ordinary read-only connection first, then one that treats the file as immutable. The
// second is for a file whose companion files cannot be made, and after a failed first attempt it
// is refused while a log exists.
std::unique_ptr<HistoryStore> HistoryStore::OpenForReading(const std::string& path,
                                                           std::string& error, OpenCheck check) {
  if (!CheckPath(path, false, error)) return nullptr;
  std::string why;
  sqlite3* db = OpenHardened(path, SQLITE_OPEN_READONLY, why);
  std::unique_ptr<HistoryStore> store;
  if (db != nullptr) {
    store.reset(new HistoryStore(db, path));
    if (store->InitialiseForReading(check, error)) return error.clear(), std::move(store);
    // A write-ahead-logged file whose shared-memory file we may not create (a directory
    // we cannot write in) is read as it stands, but only when no log is waiting beside it.
    const int failure = store->identity_failure_ & 0xff;
    // An immutable connection takes no locks and does not look at the write-ahead log, so commits
    // still waiting in one would be missed without notice. Other failures return with the error
    // already set.
    if ((failure != SQLITE_CANTOPEN && failure != SQLITE_READONLY) || Exists(path + "-wal")) {
      return nullptr;
    }
    store.reset();
  }
  db = OpenHardened(UriPath(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, why);
  if (db == nullptr) {
    error = "history " + path + ": cannot open: " + why;
    return nullptr;
  }
  store.reset(new HistoryStore(db, path));
  if (!store->InitialiseForReading(check, error)) return nullptr;
  error.clear();
  return store;
}

std::unique_ptr<HistoryStore> HistoryStore::OpenExisting(const std::string& path,
                                                         const std::string& user,
                                                         std::string& error) {
  std::string why;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database. `user`
  // serves the message alone.
  sqlite3* db = OpenHardened(path, SQLITE_OPEN_READWRITE, why);
  if (db == nullptr) {
    error = "history " + path + ": cannot open for " + user + ": " + why;
    return nullptr;
  }
  std::unique_ptr<HistoryStore> store(new HistoryStore(db, path));
  // PrepareStatements is not run on this path, so the methods built on its statements cannot work
  // on such a store; Append, for one, returns an error.
  if (!store->InitialiseExisting(error)) return nullptr;
  return store;
}

bool HistoryStore::CountRecords(const std::string& path, uint64_t& rows, std::string& error) {
  if (!CheckPath(path, false, error)) return false;
  std::string why;
  sqlite3* db = OpenHardened(path, SQLITE_OPEN_READONLY, why);
  if (db == nullptr) {
    error = "history " + path + ": cannot open: " + why;
    return false;
  }
  // On the stack, so each return from here on closes the connection. No identity or damage check
  // is made: a file without a records table fails in the query.
  HistoryStore store(db, path);
  sqlite3_busy_timeout(db, kCountBusyTimeoutMs);
  int64_t count = 0;
  if (!store.QueryInteger("SELECT count(*) FROM records", count, error)) return false;
  rows = count > 0 ? static_cast<uint64_t>(count) : 0;
  return true;
}

bool HistoryStore::InitialiseForWriting(std::string& error) {
  // SQLite may open a file read-only even when asked for read and write, and say nothing, so the
  // connection is asked.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    error = "history " + path_ + ": the file is read-only";
    return false;
  }
  int64_t application_id = 0, version = 0, objects = 0;
  // Checked before the journal mode or the schema is touched, so a database that fails the check
  // is not altered.
  if (!ReadIdentity(application_id, version, objects, error) ||
      !CheckIdentity(application_id, version, objects, error)) {
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + kSetUpRetryFor;
  for (;;) {
    // A busy failure in either step repeats both, so each has to tolerate having been done before.
    if (ConfigureJournal(error) && SetUpSchema(error)) break;
    if (!IsBusy(db_) || std::chrono::steady_clock::now() >= give_up) {
      if (IsBusy(db_)) error += " (still locked by another program after 5 s)";
      return false;
    }
    std::this_thread::sleep_for(kSetUpRetryPause);
  }
  std::string damage;
  // QuickCheck returns true even when it finds damage; the finding is in `damage`, and here it
  // ends the opening.
  if (!QuickCheck(damage, error)) return false;
  if (!damage.empty()) {
    error = "history " + path_ + ": the database is damaged (SQLite's quick check: " + damage +
            "); it is not written to until it is repaired";
    return false;
  }
  return PrepareStatements(true, error);
}

bool HistoryStore::InitialiseForReading(OpenCheck check, std::string& error) {
  int64_t application_id = 0, version = 0, objects = 0;
  if (!ReadIdentity(application_id, version, objects, error)) return false;
  if (application_id == 0 && version == 0 && objects == 0) {
    error = "history " + path_ + ": the file holds no history (an empty database)";
    return false;
  }
  if (!CheckIdentity(application_id, version, objects, error)) return false;
  if (version < kSchemaVersion) {
    error = "history " + path_ + ": the file has schema " + std::to_string(version) +
            "; a polling host upgrades it to " + std::to_string(kSchemaVersion) +
            " when it opens it";
    return false;
  }
  opened_schema_ = version;
  // Unlike in InitialiseForWriting, damage does not stop the opening: it is kept in damage_, and
  // the rows that can be read can still be listed.
  if (check == OpenCheck::kQuick && !QuickCheck(damage_, error)) return false;
  if (!PrepareStatements(false, error)) return false;
  // Nothing the listing shows depends on it: a file without one, or with one that cannot
  // be read, is listed all the same.
  std::string ignored;
  if (!ReadHistoryId(db_, path_, history_id_, ignored)) history_id_.clear();
  return true;
}

bool HistoryStore::InitialiseExisting(std::string& error) {
  // This test comes first so that another program's database is turned away before its contents
  // are read. Neither the schema nor the journal mode is changed here.
  if (!HasHistoryApplicationId()) {
    error = "history " + path_ + ": not this host's history database";
    return false;
  }
  if (!ReadHistoryId(db_, path_, history_id_, error)) return false;
  if (history_id_.empty()) {
    error = "history " + path_ + ": the file has no identity yet (a polling host gives it one)";
    return false;
  }
  // What is committed on this connection survives a power cut as the records do.
  return Execute("PRAGMA synchronous=FULL", error);
}

// Write-ahead logging lets an export read while the host appends; synchronous FULL makes
// each commit survive a power cut of the controller.
bool HistoryStore::ConfigureJournal(std::string& error) {
  Statement statement;
  if (!Prepare("PRAGMA journal_mode=WAL", statement, error)) return false;
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    error = Failure("cannot switch to write-ahead logging");
    return false;
  }
  const unsigned char* mode = sqlite3_column_text(statement.get(), 0);
  const std::string mode_text = mode != nullptr ? reinterpret_cast<const char*>(mode) : "";
  statement.reset();
  if (mode_text != "wal") {
    error = "history " + path_ + ": write-ahead logging is not available (journal mode \"" +
            mode_text + "\")";
    return false;
  }
  int64_t synchronous = 0;
  if (!Execute("PRAGMA synchronous=FULL", error) ||
      !QueryInteger("PRAGMA synchronous", synchronous, error)) {
    return false;
  }
  if (synchronous != 2) {
    error = "history " + path_ + ": full synchronous commits are not available";
    return false;
  }
  // A checkpointed log is cut back to this size rather than left at its largest.
  return Execute("PRAGMA journal_size_limit=4194304", error);
}

// Reports in two ways: `damage` holds what was found, empty when there was nothing, and the return
// value is false just when the check could not be prepared. A file that breaks the check partway
// therefore counts as damaged.
bool HistoryStore::QuickCheck(std::string& damage, std::string& error) {
  damage.clear();
  Statement statement;
  if (!Prepare("PRAGMA quick_check", statement, error)) return false;
  int rc;
  int problems = 0;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const std::string line = text != nullptr ? text : "";
    if (line == "ok") continue;
    // Three problem rows give the first one's text and " and 2 more problems".
    if (++problems == 1) damage = line;
  }
  if (rc != SQLITE_DONE) {
    // A file damaged badly enough stops the check itself.
    if (damage.empty()) damage = sqlite3_errmsg(db_);
    return true;
  }
  if (problems > 1) damage += " and " + std::to_string(problems - 1) + " more problems";
  return true;
}

// Prepares the reading statements, then the writing ones if asked. A store opened for reading
// keeps the latter null, which is how Append, Begin, SaveCache and the deletes know they may not
// write. The queries of ReadRows, LastRowId and FirstRowNotAmong are not here but prepared on
// first use.
bool HistoryStore::PrepareStatements(bool writing, std::string& error) {
  // Chooses between two forms of each listing. Both return eight columns in the same order, the
  // last the device's name or NULL, so the same column positions hold for either.
  device_names_ = HasDeviceNames();
  // The listing reads the table itself, not the index by data_id: a damaged index could
  // otherwise leave rows out without a word. The device's name comes by its row id.
  const char* all_records =
      device_names_
          ? "SELECT r.id, r.time, r.data_id, r.record_id, r.bytes, r.unix_time, r.crc, n.name"
            " FROM records AS r LEFT JOIN devices AS n ON n.id = r.device"
            " WHERE r.id > ?1 ORDER BY r.id"
          : "SELECT id, time, data_id, record_id, bytes, unix_time, crc, NULL FROM records"
            " WHERE id > ?1 ORDER BY id";
  // NOT INDEXED forces a walk by row id here, where the condition on data_id would otherwise
  // invite the index. The LEFT JOIN keeps records that have no device.
  const char* records_of_data_id =
      device_names_
          ? "SELECT r.id, r.time, r.data_id, r.record_id, r.bytes, r.unix_time, r.crc, n.name"
            " FROM records AS r NOT INDEXED LEFT JOIN devices AS n ON n.id = r.device"
            " WHERE r.id > ?1 AND r.data_id = ?2 ORDER BY r.id"
          : "SELECT id, time, data_id, record_id, bytes, unix_time, crc, NULL FROM records"
            " NOT INDEXED WHERE id > ?1 AND data_id = ?2 ORDER BY id";
  const bool reading =
      Prepare(all_records, all_records_, error) &&
      Prepare(records_of_data_id, records_of_data_id_, error) &&
      Prepare("SELECT bytes, crc FROM record_cache WHERE data_id = ?1 AND record_id = ?2",
              load_cache_, error) &&
      Prepare("SELECT record_id FROM record_cache WHERE data_id = ?1 ORDER BY record_id",
              cached_ids_, error) &&
      Prepare("SELECT max(id) FROM records WHERE data_id = ?1", latest_id_, error) &&
      Prepare("SELECT data_id FROM records WHERE data_id > ?1 ORDER BY data_id LIMIT 1",
              next_data_id_, error) &&
      Prepare("SELECT data_id FROM records ORDER BY data_id LIMIT 1", first_data_id_, error) &&
      Prepare("SELECT id FROM records WHERE data_id = ?1 AND unix_time >= ?2 ORDER BY id LIMIT 1",
              first_since_, error) &&
      Prepare("SELECT id, data_id FROM records ORDER BY id LIMIT ?1", oldest_rows_, error);
  if (!reading || !writing) return reading;
  // BEGIN IMMEDIATE takes the write lock at the start, so contention shows in Begin and not at a
  // later write. The bounded delete picks its rows in a subquery, since DELETE with its own LIMIT
  // needs a build option of SQLite. Adding a known device name changes nothing and keeps its id.
  return Prepare(
             "INSERT INTO records(time, data_id, record_id, bytes, unix_time, crc, device)"
             " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             append_, error) &&
         Prepare("INSERT INTO devices(name) VALUES(?1) ON CONFLICT(name) DO NOTHING", add_device_,
                 error) &&
         Prepare("SELECT id FROM devices WHERE name = ?1", find_device_, error) &&
         Prepare(
             "INSERT INTO record_cache(data_id, record_id, bytes, crc) VALUES(?1, ?2, ?3, ?4)"
             " ON CONFLICT(data_id, record_id) DO UPDATE SET bytes = excluded.bytes,"
             " crc = excluded.crc",
             save_cache_, error) &&
         Prepare("BEGIN IMMEDIATE", begin_, error) && Prepare("COMMIT", commit_, error) &&
         Prepare("ROLLBACK", rollback_, error) &&
         Prepare(
             "DELETE FROM records WHERE id IN (SELECT id FROM records WHERE data_id = ?1"
             " AND id < ?2 ORDER BY id LIMIT ?3)",
             delete_oldest_, error) &&
         Prepare("DELETE FROM records WHERE id = ?1", delete_row_, error);
}

bool HistoryStore::Prepare(const char* sql, Statement& statement, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    error = Failure("cannot prepare \"" + std::string(sql) + "\"");
    return false;
  }
  statement.reset(raw);
  return true;
}

// Once `statement` is set, `sql` is no longer looked at, so each Statement has to be given the
// same text on each call.
bool HistoryStore::PrepareOnFirstUse(const char* sql, Statement& statement, std::string& error) {
  return statement != nullptr || Prepare(sql, statement, error);
}

bool HistoryStore::Execute(const char* sql, std::string& error) {
  Statement statement;
  if (!Prepare(sql, statement, error)) return false;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE) {
    error = Failure("\"" + std::string(sql) + "\" failed");
    return false;
  }
  return true;
}

// Reads the first column of the first row. No row counts as a failure, and `value` is then left as
// it was.
bool HistoryStore::QueryInteger(const char* sql, int64_t& value, std::string& error) {
  Statement statement;
  if (!Prepare(sql, statement, error)) return false;
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    error = Failure("\"" + std::string(sql) + "\" failed");
    return false;
  }
  value = sqlite3_column_int64(statement.get(), 0);
  return true;
}

// For statements that return no rows; one that does is a failure here. Resetting is left to the
// caller's ResetOnExit.
bool HistoryStore::StepToDone(sqlite3_stmt* statement, const char* what, std::string& error) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return true;
  error = Failure(what);
  return false;
}

bool HistoryStore::Append(const std::string& time, int64_t unix_time, uint32_t data_id,
                          int record_id, const unsigned char* bytes, size_t len,
                          std::string& error) {
  return Append(std::string(), time, unix_time, data_id, record_id, bytes, len, error);
}

// Looks in the map of names first, then adds the name if it is new and reads its id back. The
// second query is needed because an insert that meets an existing name adds no row, so the id
// could not be taken from the insert.
bool HistoryStore::DeviceId(const std::string& name, int64_t& id, std::string& error) {
  const auto known = device_ids_.find(name);
  if (known != device_ids_.end()) {
    id = known->second;
    return true;
  }
  {
    ResetOnExit reset(add_device_.get());
    if (sqlite3_bind_text64(add_device_.get(), 1, name.data(), name.size(), nullptr, SQLITE_UTF8) !=
            SQLITE_OK ||
        !StepToDone(add_device_.get(), "cannot keep the device's name", error)) {
      if (error.empty()) error = Failure("cannot keep the device's name");
      return false;
    }
  }
  ResetOnExit reset(find_device_.get());
  if (sqlite3_bind_text64(find_device_.get(), 1, name.data(), name.size(), nullptr, SQLITE_UTF8) !=
          SQLITE_OK ||
      sqlite3_step(find_device_.get()) != SQLITE_ROW) {
    error = Failure("cannot find the device's name");
    return false;
  }
  id = sqlite3_column_int64(find_device_.get(), 0);
  // The id may belong to a row not committed yet, which is why Rollback empties this map.
  device_ids_.emplace(name, id);
  return true;
}

bool HistoryStore::Append(const std::string& device, const std::string& time, int64_t unix_time,
                          uint32_t data_id, int record_id, const unsigned char* bytes, size_t len,
                          std::string& error) {
  // Null is accepted with a length of 0, an empty record.
  if (bytes == nullptr && len > 0) {
    error = "history " + path_ + ": no bytes given for the record";
    return false;
  }
  if (!append_) {
    error = "history " + path_ + ": opened for reading only";
    return false;
  }
  int64_t device_id = 0;
  // Runs before the insert and, for a new name, writes a row of its own; inside a transaction both
  // stand or fall together.
  if (!device.empty() && !DeviceId(device, device_id, error)) return false;
  // Covers the record's time, ids and bytes but not the device's name, so a changed name does not
  // show as a mismatch.
  const uint32_t crc = RecordChecksum(time, unix_time, data_id, record_id, bytes, len);
  sqlite3_stmt* statement = append_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_text64(statement, 1, time.data(), time.size(), nullptr, SQLITE_UTF8) !=
          SQLITE_OK ||
      sqlite3_bind_int64(statement, 2, data_id) != SQLITE_OK ||
      sqlite3_bind_int(statement, 3, record_id) != SQLITE_OK ||
      BindBytes(statement, 4, bytes, len) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 5, unix_time) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 6, crc) != SQLITE_OK ||
      (device.empty() ? sqlite3_bind_null(statement, 7)
                      : sqlite3_bind_int64(statement, 7, device_id)) != SQLITE_OK) {
    error = Failure("cannot store the record");
    return false;
  }
  if (!StepToDone(statement, "cannot store the record", error)) return false;
  // Read right after the insert: the row id SQLite reports is that of the latest insert on the
  // connection, and DeviceId inserts as well.
  last_appended_id_ = sqlite3_last_insert_rowid(db_);
  return true;
}

bool HistoryStore::Begin(std::string& error) {
  if (!begin_) {
    error = "history " + path_ + ": opened for reading only";
    return false;
  }
  ResetOnExit reset(begin_.get());
  return StepToDone(begin_.get(), "cannot begin a transaction", error);
}

// To be called after a Begin that succeeded. A failed commit can leave the transaction open, so it
// is rolled back here; `error` keeps the commit's message, as Rollback does not write one.
bool HistoryStore::Commit(std::string& error) {
  ResetOnExit reset(commit_.get());
  if (StepToDone(commit_.get(), "cannot commit", error)) return true;
  Rollback();
  return false;
}

void HistoryStore::Rollback() {
  // Names made in the transaction are gone with it (also when SQLite ended it itself).
  device_ids_.clear();
  if (sqlite3_get_autocommit(db_) != 0 || !rollback_) return;  // nothing open
  ResetOnExit reset(rollback_.get());
  sqlite3_step(rollback_.get());
}

// Keeps one row per data_id and record_id: saving again replaces the bytes and the checksum
// together.
bool HistoryStore::SaveCache(uint32_t data_id, int record_id, const unsigned char* bytes,
                             size_t len, std::string& error) {
  if (bytes == nullptr && len > 0) {
    error = "history " + path_ + ": no bytes given for the cached record";
    return false;
  }
  if (!save_cache_) {
    error = "history " + path_ + ": opened for reading only";
    return false;
  }
  sqlite3_stmt* statement = save_cache_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_int64(statement, 1, data_id) != SQLITE_OK ||
      sqlite3_bind_int(statement, 2, record_id) != SQLITE_OK ||
      BindBytes(statement, 3, bytes, len) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 4, CacheChecksum(data_id, record_id, bytes, len)) !=
          SQLITE_OK) {
    error = Failure("cannot cache the record");
    return false;
  }
  return StepToDone(statement, "cannot cache the record", error);
}

// An empty result has two meanings: with `error` empty nothing is cached under these ids, with a
// text the row could not be read or failed its checks.
std::optional<std::vector<unsigned char>> HistoryStore::LoadCache(uint32_t data_id, int record_id,
                                                                  std::string& error) {
  error.clear();
  sqlite3_stmt* statement = load_cache_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_int64(statement, 1, data_id) != SQLITE_OK ||
      sqlite3_bind_int(statement, 2, record_id) != SQLITE_OK) {
    error = Failure("cannot look up the cached record");
    return std::nullopt;
  }
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    error = Failure("cannot read the cached record");
    return std::nullopt;
  }
  const std::string which = "cached record (data_id " + std::to_string(data_id) + ", record_id " +
                            std::to_string(record_id) + ")";
  // An SQLite column can hold a value of another type than declared, so the stored type is checked
  // before the bytes are read.
  const int type = sqlite3_column_type(statement, 0);
  if (type != SQLITE_BLOB) {
    error = "history " + path_ + ": " + which + " holds " + TypeName(type) + ", not bytes";
    return std::nullopt;
  }
  std::vector<unsigned char> bytes;
  if (!ReadBlob(statement, 0, bytes)) {
    error = Failure("cannot read the " + which);
    return std::nullopt;
  }
  // The checksum takes in both ids as well, so bytes found under the wrong key do not match
  // either.
  const sqlite3_int64 crc = sqlite3_column_int64(statement, 1);
  if (sqlite3_column_type(statement, 1) != SQLITE_INTEGER ||
      crc != CacheChecksum(data_id, record_id, bytes.data(), bytes.size())) {
    error = "history " + path_ + ": " + which +
            " does not match its checksum (damaged on disk, or written by another program)";
    return std::nullopt;
  }
  return bytes;
}

// Gives the ids in ascending order. On an error the ones read so far are dropped, so `error` tells
// a failure from an empty cache.
std::vector<int> HistoryStore::CachedRecordIds(uint32_t data_id, std::string& error) {
  error.clear();
  std::vector<int> ids;
  sqlite3_stmt* statement = cached_ids_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_int64(statement, 1, data_id) != SQLITE_OK) {
    error = Failure("cannot look up the cached records");
    return {};
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(statement, 0);
    if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER || id < INT_MIN || id > INT_MAX) {
      error = "history " + path_ + ": a cached record of data_id " + std::to_string(data_id) +
              " has an unusable record_id";
      return {};
    }
    ids.push_back(static_cast<int>(id));
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read the cached records");
    return {};
  }
  return ids;
}

std::optional<int64_t> HistoryStore::LatestId(uint32_t data_id, std::string& error) {
  error.clear();
  sqlite3_stmt* statement = latest_id_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int64(statement, 1, data_id);
  if (sqlite3_step(statement) != SQLITE_ROW) {
    error = Failure("cannot find the latest record of data_id " + std::to_string(data_id));
    return std::nullopt;
  }
  // max() returns a row even when nothing matches, holding NULL; that means no record, not an
  // error.
  if (sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

// Walks the distinct data_ids in ascending order when each result is passed back as `after`. With
// rows of 3, 3 and 7, no value gives 3, then 3 gives 7, and 7 gives an empty result with `error`
// empty.
std::optional<uint32_t> HistoryStore::NextDataId(std::optional<uint32_t> after,
                                                 std::string& error) {
  error.clear();
  sqlite3_stmt* statement = after ? next_data_id_.get() : first_data_id_.get();
  ResetOnExit reset(statement);
  if (after) sqlite3_bind_int64(statement, 1, *after);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::nullopt;
  const sqlite3_int64 id = sqlite3_column_int64(statement, 0);
  if (rc != SQLITE_ROW || sqlite3_column_type(statement, 0) != SQLITE_INTEGER || id < 0 ||
      id > int64_t{UINT32_MAX}) {
    error = rc == SQLITE_ROW ? "history " + path_ + ": a record has an unusable data_id"
                             : Failure("cannot list the devices of the history");
    return std::nullopt;
  }
  return static_cast<uint32_t>(id);
}

// Goes by row order, not by time order. With times 100, 300 and 200 in rows 10, 11 and 12, asking
// since 200 gives row 11, the lowest row that recent, although row 12 is closer to the time asked
// for.
std::optional<int64_t> HistoryStore::FirstIdTakenSince(uint32_t data_id, int64_t unix_time,
                                                       std::string& error) {
  error.clear();
  sqlite3_stmt* statement = first_since_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int64(statement, 1, data_id);
  sqlite3_bind_int64(statement, 2, unix_time);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    error = Failure("cannot find the records of data_id " + std::to_string(data_id) + " by time");
    return std::nullopt;
  }
  return sqlite3_column_int64(statement, 0);
}

// Deletes at most `limit` rows of one data_id, lowest ids first and strictly below `below`. With
// rows 1, 4, 6 and 9, below 9 and limit 2, the first call deletes 1 and 4, the second 6. A
// `deleted` under the limit means none are left.
bool HistoryStore::DeleteOldest(uint32_t data_id, int64_t below, int limit, int64_t& deleted,
                                std::string& error) {
  deleted = 0;
  if (!delete_oldest_) {
    error = "history " + path_ + ": opened for reading only";
    return false;
  }
  sqlite3_stmt* statement = delete_oldest_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int64(statement, 1, data_id);
  sqlite3_bind_int64(statement, 2, below);
  sqlite3_bind_int(statement, 3, limit);
  if (!StepToDone(statement, "cannot delete old records", error)) return false;
  // Counts the rows of the latest change on the connection, so no other write may come between.
  deleted = sqlite3_changes64(db_);
  return true;
}

// Takes the lowest row ids over all data_ids as the oldest. Rows with an unusable data_id use up
// part of the limit, so a short list does not prove the table's end.
bool HistoryStore::OldestRows(int limit, std::vector<std::pair<int64_t, uint32_t>>& rows,
                              std::string& error) {
  rows.clear();
  sqlite3_stmt* statement = oldest_rows_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int(statement, 1, limit);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const sqlite3_int64 data_id = sqlite3_column_int64(statement, 1);
    if (data_id < 0 || data_id > int64_t{UINT32_MAX}) continue;  // never deleted by size
    rows.emplace_back(sqlite3_column_int64(statement, 0), static_cast<uint32_t>(data_id));
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot find the oldest records");
    return false;
  }
  return true;
}

bool HistoryStore::DeleteRow(int64_t id, std::string& error) {
  if (!delete_row_) {
    error = "history " + path_ + ": opened for reading only";
    return false;
  }
  sqlite3_stmt* statement = delete_row_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int64(statement, 1, id);
  return StepToDone(statement, "cannot delete an old record", error);
}

// Counts pages in use, since a delete moves pages to the free list and does not by itself shrink
// the file. With 1000 pages of 4096 bytes, 200 of them free, that is 800 * 4096 = 3276800.
bool HistoryStore::UsedBytes(uint64_t& bytes, std::string& error) {
  int64_t pages = 0, free_pages = 0, page_size = 0;
  if (!QueryInteger("PRAGMA page_count", pages, error) ||
      !QueryInteger("PRAGMA freelist_count", free_pages, error) ||
      !QueryInteger("PRAGMA page_size", page_size, error)) {
    return false;
  }
  const int64_t used = pages > free_pages ? pages - free_pages : 0;
  bytes = static_cast<uint64_t>(used) * static_cast<uint64_t>(page_size > 0 ? page_size : 0);
  return true;
}

// Lists rows strictly between `after` and `before`. What ReadRecordRow finds wrong with a row goes
// into its `fault` and `why`, and the row is listed all the same, so one bad row does not hide the
// others. If a step fails, `rows` keeps what came before it.
bool HistoryStore::ReadRows(int64_t after, int64_t before, size_t limit,
                            std::vector<CheckedRecord>& rows, std::string& error) {
  rows.clear();
  if (!PrepareOnFirstUse("SELECT id, time, data_id, record_id, bytes, unix_time, crc FROM records"
                         " WHERE id > ?1 AND id < ?2 ORDER BY id LIMIT ?3",
                         rows_between_, error)) {
    return false;
  }
  sqlite3_stmt* statement = rows_between_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int64(statement, 1, after);
  sqlite3_bind_int64(statement, 2, before);
  // Clamped because a size_t above INT64_MAX would turn negative, and SQLite takes a negative
  // LIMIT as none.
  sqlite3_bind_int64(statement, 3, static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    CheckedRecord row;
    row.fault = ReadRecordRow(statement, row.record, row.why);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read the records");
    return false;
  }
  return true;
}

bool HistoryStore::LastRowId(int64_t& id, std::string& error) {
  if (!PrepareOnFirstUse("SELECT coalesce(max(id), 0) FROM records", last_row_id_, error)) {
    return false;
  }
  ResetOnExit reset(last_row_id_.get());
  if (sqlite3_step(last_row_id_.get()) != SQLITE_ROW) {
    error = Failure("cannot read the last record's row");
    return false;
  }
  id = sqlite3_column_int64(last_row_id_.get(), 0);
  return true;
}

// Walks the rows and `skip`, which has to be in ascending order, side by side. With after 5, skip
// 3, 6, 7, 9 and rows 6, 7, 8, the search starts at 6, passes 6 and 7 and stops at row 8. True
// with `row` empty means that the rows left are all in `skip`.
bool HistoryStore::FirstRowNotAmong(int64_t after, const std::vector<int64_t>& skip,
                                    std::optional<int64_t>& row, std::string& error) {
  row.reset();
  if (!PrepareOnFirstUse("SELECT id FROM records WHERE id > ?1 ORDER BY id", rows_after_, error)) {
    return false;
  }
  sqlite3_stmt* statement = rows_after_.get();
  ResetOnExit reset(statement);
  sqlite3_bind_int64(statement, 1, after);
  // Every row read but the last is among `skip`: the walk is as long as that list.
  auto skipped = std::upper_bound(skip.begin(), skip.end(), after);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(statement, 0);
    while (skipped != skip.end() && *skipped < id) ++skipped;
    if (skipped == skip.end() || *skipped != id) {
      row = id;
      return true;
    }
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read the rows after row " + std::to_string(after));
    return false;
  }
  return true;
}

// sqlite3_errmsg tells of the latest call on the connection, so this has to be built before
// another one.
std::string HistoryStore::Failure(const std::string& what) const {
  return "history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
}
