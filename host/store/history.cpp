#include "history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace {

// Marks the database file as this host's history ("QRXH"), so a foreign one is refused.
constexpr int64_t kApplicationId = 0x51525848;
// The layout of the tables; a file with a higher number comes from a newer host.
constexpr int64_t kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;
// Two hosts starting on a fresh file race for the switch to write-ahead logging, which
// SQLite does not wait for: the loser tries again for this long.
constexpr auto kSetUpRetryFor = std::chrono::seconds(5);
constexpr auto kSetUpRetryPause = std::chrono::milliseconds(20);
// Rows upgraded from schema 1 are read and rewritten this many at a time.
constexpr int kUpgradeBatch = 1000;

constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS records("
    " id INTEGER PRIMARY KEY, time TEXT NOT NULL, data_id INTEGER NOT NULL,"
    " record_id INTEGER NOT NULL, bytes BLOB NOT NULL, unix_time INTEGER, crc INTEGER)",
    "CREATE INDEX IF NOT EXISTS records_by_data_id ON records(data_id, id)",
    "CREATE TABLE IF NOT EXISTS record_cache("
    " data_id INTEGER NOT NULL, record_id INTEGER NOT NULL, bytes BLOB NOT NULL, crc INTEGER,"
    " PRIMARY KEY(data_id, record_id)) WITHOUT ROWID",
};

// Made in every file that lacks it, new or of an older host, so it stands apart.
constexpr const char* kIdentityTable =
    "CREATE TABLE IF NOT EXISTS history_identity("
    " id INTEGER PRIMARY KEY CHECK(id = 1), history_id TEXT NOT NULL)";

constexpr const char* kUpgradeFrom1[] = {
    "ALTER TABLE records ADD COLUMN unix_time INTEGER",
    "ALTER TABLE records ADD COLUMN crc INTEGER",
    "ALTER TABLE record_cache ADD COLUMN crc INTEGER",
};

const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "bytes";
    default:
      return "null";
  }
}

// Resets a statement and drops its bindings when the scope ends, also on an exception.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Binds bytes without copying (they outlive the step); a null destructor means "static".
int BindBytes(sqlite3_stmt* statement, int index, const unsigned char* bytes, size_t len) {
  if (len == 0) return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob64(statement, index, bytes, static_cast<sqlite3_uint64>(len), nullptr);
}

bool ReadBlob(sqlite3_stmt* statement, int column, std::vector<unsigned char>& out) {
  const int len = sqlite3_column_bytes(statement, column);
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
  if (len > 0 && data == nullptr) return false;
  out.assign(data, data + (len > 0 ? len : 0));
  return true;
}

void AddLittleEndian(boost::crc_32_type& crc, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    crc.process_byte(static_cast<unsigned char>(value >> (8 * i)));
  }
}

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

OwnedStatement PrepareOnce(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return OwnedStatement(statement);
}

// 128 bits from the kernel's random source (getrandom(2)) as a version 4 UUID.
bool MakeHistoryId(std::string& id, std::string& why) {
  try {
    id = boost::uuids::to_string(boost::uuids::random_generator()());
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

bool IsBusy(sqlite3* db) {
  const int rc = sqlite3_extended_errcode(db) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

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
    const int err = errno;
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
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[u >> 4];
      uri += kHex[u & 0x0F];
    }
  }
  return uri;
}

// Local time "YYYY-MM-DDTHH:MM:SS" (schema 1's times) as seconds since 1970; 0 when unreadable.
int64_t LocalTextToUnix(const std::string& text) {
  std::tm local{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &local);
  if (end == nullptr) return 0;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

}  // namespace

uint32_t RecordChecksum(const std::string& time, int64_t unix_time, uint32_t data_id, int record_id,
                        const unsigned char* bytes, size_t len) {
  boost::crc_32_type crc;
  AddLittleEndian(crc, data_id, 4);
  AddLittleEndian(crc, static_cast<uint32_t>(record_id), 4);
  AddLittleEndian(crc, static_cast<uint64_t>(unix_time), 8);
  AddLittleEndian(crc, static_cast<uint64_t>(time.size()), 4);
  crc.process_bytes(time.data(), time.size());
  if (len > 0) crc.process_bytes(bytes, len);
  return crc.checksum();
}

uint32_t CacheChecksum(uint32_t data_id, int record_id, const unsigned char* bytes, size_t len) {
  boost::crc_32_type crc;
  AddLittleEndian(crc, data_id, 4);
  AddLittleEndian(crc, static_cast<uint32_t>(record_id), 4);
  if (len > 0) crc.process_bytes(bytes, len);
  return crc.checksum();
}

bool IsHistoryId(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ReadHistoryId(sqlite3* db, const std::string& path, std::string& id, std::string& error) {
  id.clear();
  const auto failed = [&](const char* what) {
    error = "history " + path + ": " + what + ": " + sqlite3_errmsg(db);
    return false;
  };
  const OwnedStatement table = PrepareOnce(
      db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'history_identity'");
  if (!table) return failed("cannot look for the history's identity");
  const int found = sqlite3_step(table.get());
  if (found == SQLITE_DONE) return true;  // a file of an older host
  if (found != SQLITE_ROW) return failed("cannot look for the history's identity");
  const OwnedStatement select =
      PrepareOnce(db, "SELECT history_id FROM history_identity WHERE id = 1");
  if (!select) return failed("cannot read the history's identity");
  const int rc = sqlite3_step(select.get());
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return failed("cannot read the history's identity");
  const int type = sqlite3_column_type(select.get(), 0);  // before any conversion
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
  const std::string value = text != nullptr ? text : "";
  if (type != SQLITE_TEXT || !IsHistoryId(value)) {
    error = "history " + path +
            ": the identity in history_identity is not a UUID (damaged, or edited by another"
            " program); delete that row and a polling host makes a new one";
    return false;
  }
  id = value;
  return true;
}

void HistoryStore::StatementDeleter::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

HistoryStore::HistoryStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

HistoryStore::~HistoryStore() {
  for (Statement* s :
       {&append_, &save_cache_, &load_cache_, &cached_ids_, &begin_, &commit_, &rollback_,
        &all_records_, &records_of_data_id_, &latest_id_, &next_data_id_, &first_data_id_,
        &first_since_, &delete_oldest_, &oldest_rows_, &delete_row_}) {
    s->reset();
  }
  sqlite3_close(db_);
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, std::string& error) {
  if (!CheckPath(path, true, error)) return nullptr;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    error = "history " + path +
            ": cannot open: " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<HistoryStore> store(new HistoryStore(db, path));
  if (!store->InitialiseForWriting(error)) return nullptr;
  error.clear();
  return store;
}

std::unique_ptr<HistoryStore> HistoryStore::OpenForReading(const std::string& path,
                                                           std::string& error) {
  if (!CheckPath(path, false, error)) return nullptr;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<HistoryStore> store;
  if (rc == SQLITE_OK) {
    store.reset(new HistoryStore(db, path));
    if (store->InitialiseForReading(error)) return error.clear(), std::move(store);
    // A write-ahead-logged file whose shared-memory file we may not create (a directory
    // we cannot write in) is read as it stands, but only when no log is waiting beside it.
    const int why = store->identity_failure_ & 0xff;
    if ((why != SQLITE_CANTOPEN && why != SQLITE_READONLY) || Exists(path + "-wal")) {
      return nullptr;
    }
    store.reset();
    db = nullptr;
  } else {
    sqlite3_close(db);
    db = nullptr;
  }
  const std::string uri = UriPath(path) + "?immutable=1";
  rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    error = "history " + path +
            ": cannot open: " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  store.reset(new HistoryStore(db, path));
  if (!store->InitialiseForReading(error)) return nullptr;
  error.clear();
  return store;
}

namespace {
void HardenConnection(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The file may have been edited by hand: run none of its triggers or views, and refuse
  // writes that could corrupt it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, static_cast<int*>(nullptr));
}
}  // namespace

bool HistoryStore::InitialiseForWriting(std::string& error) {
  HardenConnection(db_);
  if (sqlite3_db_readonly(db_, "main") == 1) {
    error = "history " + path_ + ": the file is read-only";
    return false;
  }
  int64_t application_id = 0, version = 0, objects = 0;
  if (!ReadIdentity(application_id, version, objects, error) ||
      !CheckIdentity(application_id, version, objects, error)) {
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + kSetUpRetryFor;
  for (;;) {
    if (ConfigureJournal(error) && SetUpSchema(error)) break;
    if (!IsBusy(db_) || std::chrono::steady_clock::now() >= give_up) {
      if (IsBusy(db_)) error += " (still locked by another program after 5 s)";
      return false;
    }
    std::this_thread::sleep_for(kSetUpRetryPause);
  }
  std::string damage;
  if (!QuickCheck(damage, error)) return false;
  if (!damage.empty()) {
    error = "history " + path_ + ": the database is damaged (SQLite's quick check: " + damage +
            "); it is not written to until it is repaired";
    return false;
  }
  return PrepareStatements(true, error);
}

bool HistoryStore::InitialiseForReading(std::string& error) {
  HardenConnection(db_);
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
  if (!QuickCheck(damage_, error) || !PrepareStatements(false, error)) return false;
  // Nothing the listing shows depends on it: a file without one, or with one that cannot
  // be read, is listed all the same.
  std::string ignored;
  if (!ReadHistoryId(db_, path_, history_id_, ignored)) history_id_.clear();
  return true;
}

// The three are read in one transaction (the caller's, or one of their own), so that a
// host creating the schema at the same time is seen either before or after.
bool HistoryStore::ReadIdentity(int64_t& application_id, int64_t& version, int64_t& objects,
                                std::string& error) {
  const bool own_transaction = sqlite3_get_autocommit(db_) != 0;
  std::string query_error;
  const bool read = (!own_transaction || Execute("BEGIN", query_error)) &&
                    QueryInteger("PRAGMA application_id", application_id, query_error) &&
                    QueryInteger("PRAGMA user_version", version, query_error) &&
                    QueryInteger("SELECT count(*) FROM sqlite_schema", objects, query_error);
  if (!read) {
    error = Failure("cannot read the file as a database");
    identity_failure_ = sqlite3_extended_errcode(db_);
  }
  if (own_transaction && sqlite3_get_autocommit(db_) == 0) Execute("COMMIT", query_error);
  return read;
}

bool HistoryStore::CheckIdentity(int64_t application_id, int64_t version, int64_t objects,
                                 std::string& error) const {
  if (application_id == 0 && version == 0 && objects == 0) return true;  // a fresh file
  if (application_id != kApplicationId) {
    error = "history " + path_ + ": the file is an SQLite database of another program";
    return false;
  }
  if (version > kSchemaVersion) {
    error = "history " + path_ + ": the file was written by a newer host (schema " +
            std::to_string(version) + ", this host knows up to " + std::to_string(kSchemaVersion) +
            ")";
    return false;
  }
  if (version < 1) {
    error = "history " + path_ + ": the file has no valid schema version";
    return false;
  }
  return true;
}

// Creates or upgrades the tables in one transaction that holds the write lock, so that a
// second host starting at the same time sees either nothing or the finished schema.
bool HistoryStore::SetUpSchema(std::string& error) {
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  int64_t application_id = 0, version = 0, objects = 0;
  bool ok = ReadIdentity(application_id, version, objects, error) &&
            CheckIdentity(application_id, version, objects, error);
  opened_schema_ = objects == 0 ? kSchemaVersion : version;
  if (ok && objects == 0) ok = CreateSchema(error);
  if (ok && objects != 0 && version == 1) ok = UpgradeFromSchema1(error);
  if (ok) ok = EnsureHistoryId(error);
  std::string rollback_error;
  if (!ok || !Execute("COMMIT", error)) {
    Execute("ROLLBACK", rollback_error);
    return false;
  }
  return true;
}

bool HistoryStore::CreateSchema(std::string& error) {
  for (const char* sql : kSchemaStatements) {
    if (!Execute(sql, error)) return false;
  }
  // Pragmas take no bound parameters; both numbers are constants of this file.
  const std::string identity = "PRAGMA application_id=" + std::to_string(kApplicationId);
  const std::string version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  return Execute(identity.c_str(), error) && Execute(version.c_str(), error);
}

bool HistoryStore::EnsureHistoryId(std::string& error) {
  if (!Execute(kIdentityTable, error) || !ReadHistoryId(db_, path_, history_id_, error)) {
    return false;
  }
  if (!history_id_.empty()) return true;
  std::string id, why;
  if (!MakeHistoryId(id, why)) {
    error = "history " + path_ + ": cannot make the history's identity: " + why;
    return false;
  }
  Statement insert;
  if (!Prepare("INSERT INTO history_identity(id, history_id) VALUES(1, ?1)", insert, error)) {
    return false;
  }
  if (sqlite3_bind_text(insert.get(), 1, id.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      !StepToDone(insert.get(), "cannot keep the history's identity", error)) {
    if (error.empty()) error = Failure("cannot keep the history's identity");
    return false;
  }
  history_id_ = id;
  return true;
}

// Adds the time and checksum columns and fills them for every row whose columns have the
// types the host writes; rows edited into other types keep no checksum and read as damaged.
bool HistoryStore::UpgradeFromSchema1(std::string& error) {
  for (const char* sql : kUpgradeFrom1) {
    if (!Execute(sql, error)) return false;
  }
  Statement select, update;
  if (!Prepare("SELECT id, time, data_id, record_id, bytes FROM records WHERE id > ?1"
               " ORDER BY id LIMIT ?2",
               select, error) ||
      !Prepare("UPDATE records SET unix_time = ?1, crc = ?2 WHERE id = ?3", update, error)) {
    return false;
  }
  struct Row {
    int64_t id, unix_time;
    uint32_t crc;
  };
  int64_t after = INT64_MIN;
  for (;;) {
    std::vector<Row> rows;
    sqlite3_bind_int64(select.get(), 1, after);
    sqlite3_bind_int(select.get(), 2, kUpgradeBatch);
    int rc;
    int seen = 0;
    StoredRecord record;
    std::string why;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      ++seen;
      after = sqlite3_column_int64(select.get(), 0);
      if (!ReadRecordRow(select.get(), record, why)) continue;
      const int64_t unix_time = LocalTextToUnix(record.time);
      rows.push_back({record.id, unix_time,
                      RecordChecksum(record.time, unix_time, record.data_id, record.record_id,
                                     record.bytes.data(), record.bytes.size())});
    }
    sqlite3_reset(select.get());
    if (rc != SQLITE_DONE) {
      error = Failure("cannot read the records to upgrade them");
      return false;
    }
    for (const Row& row : rows) {
      ResetOnExit reset(update.get());
      sqlite3_bind_int64(update.get(), 1, row.unix_time);
      sqlite3_bind_int64(update.get(), 2, row.crc);
      sqlite3_bind_int64(update.get(), 3, row.id);
      if (!StepToDone(update.get(), "cannot upgrade the records", error)) return false;
    }
    if (seen < kUpgradeBatch) break;
  }
  Statement cache, update_cache;
  if (!Prepare("SELECT data_id, record_id, bytes FROM record_cache", cache, error) ||
      !Prepare("UPDATE record_cache SET crc = ?1 WHERE data_id = ?2 AND record_id = ?3",
               update_cache, error)) {
    return false;
  }
  struct CacheRow {
    int64_t data_id, record_id;
    uint32_t crc;
  };
  std::vector<CacheRow> cache_rows;
  int rc;
  while ((rc = sqlite3_step(cache.get())) == SQLITE_ROW) {
    const int64_t data_id = sqlite3_column_int64(cache.get(), 0);
    const int64_t record_id = sqlite3_column_int64(cache.get(), 1);
    std::vector<unsigned char> bytes;
    if (sqlite3_column_type(cache.get(), 2) != SQLITE_BLOB || data_id < 0 ||
        data_id > int64_t{UINT32_MAX} || record_id < INT_MIN || record_id > INT_MAX ||
        !ReadBlob(cache.get(), 2, bytes)) {
      continue;
    }
    cache_rows.push_back({data_id, record_id,
                          CacheChecksum(static_cast<uint32_t>(data_id), static_cast<int>(record_id),
                                        bytes.data(), bytes.size())});
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read the cached records to upgrade them");
    return false;
  }
  for (const CacheRow& row : cache_rows) {
    ResetOnExit reset(update_cache.get());
    sqlite3_bind_int64(update_cache.get(), 1, row.crc);
    sqlite3_bind_int64(update_cache.get(), 2, row.data_id);
    sqlite3_bind_int64(update_cache.get(), 3, row.record_id);
    if (!StepToDone(update_cache.get(), "cannot upgrade the cached records", error)) return false;
  }
  const std::string version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  return Execute(version.c_str(), error);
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

bool HistoryStore::PrepareStatements(bool writing, std::string& error) {
  // The listing reads the table itself, not the index by data_id: a damaged index could
  // otherwise leave rows out without a word.
  const bool reading =
      Prepare(
          "SELECT id, time, data_id, record_id, bytes, unix_time, crc FROM records"
          " WHERE id > ?1 ORDER BY id",
          all_records_, error) &&
      Prepare(
          "SELECT id, time, data_id, record_id, bytes, unix_time, crc FROM records NOT INDEXED"
          " WHERE id > ?1 AND data_id = ?2 ORDER BY id",
          records_of_data_id_, error) &&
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
  return Prepare(
             "INSERT INTO records(time, data_id, record_id, bytes, unix_time, crc)"
             " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
             append_, error) &&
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

bool HistoryStore::StepToDone(sqlite3_stmt* statement, const char* what, std::string& error) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return true;
  error = Failure(what);
  return false;
}

bool HistoryStore::Append(const std::string& time, int64_t unix_time, uint32_t data_id,
                          int record_id, const unsigned char* bytes, size_t len,
                          std::string& error) {
  if (bytes == nullptr && len > 0) {
    error = "history " + path_ + ": no bytes given for the record";
    return false;
  }
  if (!append_) {
    error = "history " + path_ + ": opened for reading only";
    return false;
  }
  const uint32_t crc = RecordChecksum(time, unix_time, data_id, record_id, bytes, len);
  sqlite3_stmt* statement = append_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_text64(statement, 1, time.data(), time.size(), nullptr, SQLITE_UTF8) !=
          SQLITE_OK ||
      sqlite3_bind_int64(statement, 2, data_id) != SQLITE_OK ||
      sqlite3_bind_int(statement, 3, record_id) != SQLITE_OK ||
      BindBytes(statement, 4, bytes, len) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 5, unix_time) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 6, crc) != SQLITE_OK) {
    error = Failure("cannot store the record");
    return false;
  }
  if (!StepToDone(statement, "cannot store the record", error)) return false;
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

bool HistoryStore::Commit(std::string& error) {
  ResetOnExit reset(commit_.get());
  if (StepToDone(commit_.get(), "cannot commit", error)) return true;
  Rollback();
  return false;
}

void HistoryStore::Rollback() {
  if (sqlite3_get_autocommit(db_) != 0 || !rollback_) return;  // nothing open
  ResetOnExit reset(rollback_.get());
  sqlite3_step(rollback_.get());
}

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
  const sqlite3_int64 crc = sqlite3_column_int64(statement, 1);
  if (sqlite3_column_type(statement, 1) != SQLITE_INTEGER ||
      crc != CacheChecksum(data_id, record_id, bytes.data(), bytes.size())) {
    error = "history " + path_ + ": " + which +
            " does not match its checksum (damaged on disk, or written by another program)";
    return std::nullopt;
  }
  return bytes;
}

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

bool HistoryStore::ForEachRecord(std::optional<uint32_t> data_id,
                                 const std::function<bool(const StoredRecord&)>& visit,
                                 std::string& error) {
  std::string first_damage;
  const bool walked = ForEachRecord(
      data_id, visit,
      [&](int64_t, const std::string& why) {
        first_damage = why;
        return false;
      },
      error);
  if (!walked) return false;
  if (first_damage.empty()) return true;
  error = first_damage;
  return false;
}

bool HistoryStore::ForEachRecord(std::optional<uint32_t> data_id,
                                 const std::function<bool(const StoredRecord&)>& visit,
                                 const DamageVisitor& damaged, std::string& error) {
  if (iterating_) {
    error = "history " + path_ + ": records are already being read";
    return false;
  }
  iterating_ = true;
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clear_flag{iterating_};
  int64_t after = INT64_MIN;
  for (;;) {
    bool stopped = false;
    if (WalkFrom(data_id, after, visit, damaged, stopped, error)) return true;
    if (!error.empty()) return false;
    // The file cannot be read past `after`: find the first place beyond the damage from
    // which it can, doubling the step and then narrowing it down, so that as little as
    // possible is skipped.
    const int64_t bad = after == INT64_MIN ? 0 : after;
    int64_t unreadable = bad, readable = bad;
    bool found = false;
    for (int64_t step = 1; bad <= INT64_MAX - step; step *= 2) {
      if (Readable(data_id, bad + step)) {
        readable = bad + step;
        found = true;
        break;
      }
      unreadable = bad + step;
      if (step > INT64_MAX / 2) break;
    }
    const std::string what =
        "history " + path_ + ": the file cannot be read after record " + std::to_string(bad);
    if (!found) {
      damaged(bad + 1, what + ": " + sqlite3_errmsg(db_) + "; the rest is skipped");
      return true;
    }
    while (readable - unreadable > 1) {
      const int64_t middle = unreadable + (readable - unreadable) / 2;
      (Readable(data_id, middle) ? readable : unreadable) = middle;
    }
    if (!damaged(bad + 1, what + " up to record " + std::to_string(readable) +
                              ": rows in between are skipped")) {
      return true;
    }
    after = readable;
  }
}

bool HistoryStore::Readable(std::optional<uint32_t> data_id, int64_t after) {
  bool stopped = false;
  std::string error;
  return WalkFrom(
             data_id, after, [](const StoredRecord&) { return false; },
             [](int64_t, const std::string&) { return false; }, stopped, error) ||
         stopped;
}

// Walks the rows after `after` (moved along as rows are read). True when the walk reached
// the end or the visitor stopped it (`stopped`); false with `error` empty when the file
// could not be read at `after`, false with `error` when the query could not run at all.
bool HistoryStore::WalkFrom(std::optional<uint32_t> data_id, int64_t& after,
                            const std::function<bool(const StoredRecord&)>& visit,
                            const DamageVisitor& damaged, bool& stopped, std::string& error) {
  sqlite3_stmt* statement = data_id ? records_of_data_id_.get() : all_records_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_int64(statement, 1, after) != SQLITE_OK ||
      (data_id && sqlite3_bind_int64(statement, 2, *data_id) != SQLITE_OK)) {
    error = Failure("cannot select the records");
    return false;
  }
  StoredRecord record;
  std::string why;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    const int64_t id = sqlite3_column_int64(statement, 0);
    if (id <= after) return false;  // rows out of order: the table itself is damaged
    after = id;
    if (!ReadRecordRow(statement, record, why)) {
      if (!damaged(id, why)) return stopped = true;
      continue;
    }
    if (!visit(record)) return stopped = true;
  }
}

// Checks every column of a row before use: the file may have been damaged or edited.
bool HistoryStore::ReadRecordRow(sqlite3_stmt* statement, StoredRecord& record,
                                 std::string& why) const {
  record.id = sqlite3_column_int64(statement, 0);
  const std::string which = "history " + path_ + ": record " + std::to_string(record.id);
  const int time_type = sqlite3_column_type(statement, 1);
  if (time_type != SQLITE_TEXT) {
    why = which + ": time holds " + TypeName(time_type) + ", not text";
    return false;
  }
  const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  const int time_len = sqlite3_column_bytes(statement, 1);
  if (time == nullptr) {
    why = which + ": cannot read its time: " + sqlite3_errmsg(db_);
    return false;
  }
  record.time.assign(time, static_cast<size_t>(time_len > 0 ? time_len : 0));

  const int data_id_type = sqlite3_column_type(statement, 2);
  const sqlite3_int64 data_id = sqlite3_column_int64(statement, 2);
  if (data_id_type != SQLITE_INTEGER || data_id < 0 || data_id > sqlite3_int64{UINT32_MAX}) {
    why = which + ": data_id is not a whole number from 0 to " + std::to_string(UINT32_MAX);
    return false;
  }
  record.data_id = static_cast<uint32_t>(data_id);

  const int record_id_type = sqlite3_column_type(statement, 3);
  const sqlite3_int64 record_id = sqlite3_column_int64(statement, 3);
  if (record_id_type != SQLITE_INTEGER || record_id < INT_MIN || record_id > INT_MAX) {
    why = which + ": record_id is not a whole number from " + std::to_string(INT_MIN) + " to " +
          std::to_string(INT_MAX);
    return false;
  }
  record.record_id = static_cast<int>(record_id);

  const int bytes_type = sqlite3_column_type(statement, 4);
  if (bytes_type != SQLITE_BLOB) {
    why = which + ": bytes holds " + TypeName(bytes_type) + ", not bytes";
    return false;
  }
  if (!ReadBlob(statement, 4, record.bytes)) {
    why = which + ": cannot read its bytes: " + sqlite3_errmsg(db_);
    return false;
  }
  // Schema 1 rows being upgraded have neither column yet; they are checked by the caller.
  if (sqlite3_column_count(statement) < 7) return true;
  const int unix_type = sqlite3_column_type(statement, 5);
  const int crc_type = sqlite3_column_type(statement, 6);
  record.unix_time = sqlite3_column_int64(statement, 5);
  const sqlite3_int64 crc = sqlite3_column_int64(statement, 6);
  if (unix_type != SQLITE_INTEGER || crc_type != SQLITE_INTEGER ||
      crc != RecordChecksum(record.time, record.unix_time, record.data_id, record.record_id,
                            record.bytes.data(), record.bytes.size())) {
    why = which + ": does not match its checksum (damaged on disk, or written by another program)";
    return false;
  }
  return true;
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
  if (sqlite3_column_type(statement, 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement, 0);
}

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
  deleted = sqlite3_changes64(db_);
  return true;
}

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

std::string HistoryStore::Failure(const std::string& what) const {
  return "history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
}
