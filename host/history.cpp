#include "history.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace {

// Marks the database file as this host's history ("QRXH"), so a foreign one is refused.
constexpr int64_t kApplicationId = 0x51525848;
// The layout of the tables; a file with a higher number comes from a newer host.
constexpr int64_t kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS records("
    " id INTEGER PRIMARY KEY, time TEXT NOT NULL, data_id INTEGER NOT NULL,"
    " record_id INTEGER NOT NULL, bytes BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS records_by_data_id ON records(data_id, id)",
    "CREATE TABLE IF NOT EXISTS record_cache("
    " data_id INTEGER NOT NULL, record_id INTEGER NOT NULL, bytes BLOB NOT NULL,"
    " PRIMARY KEY(data_id, record_id)) WITHOUT ROWID",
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

}  // namespace

void HistoryStore::StatementDeleter::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

HistoryStore::HistoryStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

HistoryStore::~HistoryStore() {
  append_.reset();
  save_cache_.reset();
  load_cache_.reset();
  cached_ids_.reset();
  begin_.reset();
  commit_.reset();
  rollback_.reset();
  all_records_.reset();
  records_of_data_id_.reset();
  sqlite3_close(db_);
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, std::string& error) {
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
  if (!store->Initialise(error)) return nullptr;
  error.clear();
  return store;
}

bool HistoryStore::Initialise(std::string& error) {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The file may have been edited by hand: run none of its triggers or views, and refuse
  // writes that could corrupt it.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, static_cast<int*>(nullptr));
  if (sqlite3_db_readonly(db_, "main") == 1) {
    error = "history " + path_ + ": the file is read-only";
    return false;
  }
  bool fresh = false;
  if (!CheckIdentity(fresh, error)) return false;
  if (!ConfigureJournal(error)) return false;
  if (fresh && !CreateSchema(error)) return false;
  return PrepareStatements(error);
}

bool HistoryStore::CheckIdentity(bool& fresh, std::string& error) {
  int64_t application_id = 0;
  int64_t version = 0;
  int64_t objects = 0;
  std::string query_error;
  if (!QueryInteger("PRAGMA application_id", application_id, query_error) ||
      !QueryInteger("PRAGMA user_version", version, query_error) ||
      !QueryInteger("SELECT count(*) FROM sqlite_schema", objects, query_error)) {
    error = Failure("cannot read the file as a database");
    return false;
  }
  fresh = application_id == 0 && version == 0 && objects == 0;
  if (fresh) return true;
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
  return true;
}

bool HistoryStore::CreateSchema(std::string& error) {
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  for (const char* sql : kSchemaStatements) ok = ok && Execute(sql, error);
  // Pragmas take no bound parameters; both numbers are constants of this file.
  const std::string identity = "PRAGMA application_id=" + std::to_string(kApplicationId);
  const std::string version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  ok = ok && Execute(identity.c_str(), error) && Execute(version.c_str(), error);
  std::string rollback_error;
  if (!ok) {
    Execute("ROLLBACK", rollback_error);
    return false;
  }
  if (!Execute("COMMIT", error)) {
    Execute("ROLLBACK", rollback_error);
    return false;
  }
  return true;
}

bool HistoryStore::PrepareStatements(std::string& error) {
  return Prepare("INSERT INTO records(time, data_id, record_id, bytes) VALUES(?1, ?2, ?3, ?4)",
                 append_, error) &&
         Prepare(
             "INSERT INTO record_cache(data_id, record_id, bytes) VALUES(?1, ?2, ?3)"
             " ON CONFLICT(data_id, record_id) DO UPDATE SET bytes = excluded.bytes",
             save_cache_, error) &&
         Prepare("SELECT bytes FROM record_cache WHERE data_id = ?1 AND record_id = ?2",
                 load_cache_, error) &&
         Prepare("SELECT record_id FROM record_cache WHERE data_id = ?1 ORDER BY record_id",
                 cached_ids_, error) &&
         Prepare("BEGIN IMMEDIATE", begin_, error) && Prepare("COMMIT", commit_, error) &&
         Prepare("ROLLBACK", rollback_, error) &&
         Prepare("SELECT id, time, data_id, record_id, bytes FROM records ORDER BY id",
                 all_records_, error) &&
         Prepare(
             "SELECT id, time, data_id, record_id, bytes FROM records"
             " WHERE data_id = ?1 ORDER BY id",
             records_of_data_id_, error);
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

bool HistoryStore::Append(const std::string& time, uint32_t data_id, int record_id,
                          const unsigned char* bytes, size_t len, std::string& error) {
  if (bytes == nullptr && len > 0) {
    error = "history " + path_ + ": no bytes given for the record";
    return false;
  }
  sqlite3_stmt* statement = append_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_text64(statement, 1, time.data(), time.size(), nullptr, SQLITE_UTF8) !=
          SQLITE_OK ||
      sqlite3_bind_int64(statement, 2, data_id) != SQLITE_OK ||
      sqlite3_bind_int(statement, 3, record_id) != SQLITE_OK ||
      BindBytes(statement, 4, bytes, len) != SQLITE_OK) {
    error = Failure("cannot store the record");
    return false;
  }
  return StepToDone(statement, "cannot store the record", error);
}

bool HistoryStore::Begin(std::string& error) {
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
  if (sqlite3_get_autocommit(db_) != 0) return;  // nothing open (SQLite may have rolled back)
  ResetOnExit reset(rollback_.get());
  sqlite3_step(rollback_.get());
}

bool HistoryStore::SaveCache(uint32_t data_id, int record_id, const unsigned char* bytes,
                             size_t len, std::string& error) {
  if (bytes == nullptr && len > 0) {
    error = "history " + path_ + ": no bytes given for the cached record";
    return false;
  }
  sqlite3_stmt* statement = save_cache_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_int64(statement, 1, data_id) != SQLITE_OK ||
      sqlite3_bind_int(statement, 2, record_id) != SQLITE_OK ||
      BindBytes(statement, 3, bytes, len) != SQLITE_OK) {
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
  if (iterating_) {
    error = "history " + path_ + ": records are already being read";
    return false;
  }
  sqlite3_stmt* statement = data_id ? records_of_data_id_.get() : all_records_.get();
  ResetOnExit reset(statement);
  if (data_id && sqlite3_bind_int64(statement, 1, *data_id) != SQLITE_OK) {
    error = Failure("cannot select the records");
    return false;
  }
  iterating_ = true;
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clear_flag{iterating_};
  StoredRecord record;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      error = Failure("cannot read the records");
      return false;
    }
    if (!ReadRecordRow(statement, record, error)) return false;
    if (data_id && record.data_id != *data_id) {
      // Only a damaged index answers the filter with another device's rows.
      error = "history " + path_ + ": record " + std::to_string(record.id) +
              " answers the look-up for data_id " + std::to_string(*data_id) +
              " but holds data_id " + std::to_string(record.data_id) + "; the database is damaged";
      return false;
    }
    if (!visit(record)) return true;
  }
}

// Checks every column of a row before use: the file may have been edited by other tools.
bool HistoryStore::ReadRecordRow(sqlite3_stmt* statement, StoredRecord& record,
                                 std::string& error) {
  record.id = sqlite3_column_int64(statement, 0);
  const std::string which = "history " + path_ + ": record " + std::to_string(record.id);
  const int time_type = sqlite3_column_type(statement, 1);
  if (time_type != SQLITE_TEXT) {
    error = which + ": time holds " + TypeName(time_type) + ", not text";
    return false;
  }
  const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  const int time_len = sqlite3_column_bytes(statement, 1);
  if (time == nullptr) {
    error = Failure("cannot read the time of record " + std::to_string(record.id));
    return false;
  }
  record.time.assign(time, static_cast<size_t>(time_len > 0 ? time_len : 0));

  const int data_id_type = sqlite3_column_type(statement, 2);
  const sqlite3_int64 data_id = sqlite3_column_int64(statement, 2);
  if (data_id_type != SQLITE_INTEGER || data_id < 0 || data_id > sqlite3_int64{UINT32_MAX}) {
    error = which + ": data_id is not a whole number from 0 to " + std::to_string(UINT32_MAX);
    return false;
  }
  record.data_id = static_cast<uint32_t>(data_id);

  const int record_id_type = sqlite3_column_type(statement, 3);
  const sqlite3_int64 record_id = sqlite3_column_int64(statement, 3);
  if (record_id_type != SQLITE_INTEGER || record_id < INT_MIN || record_id > INT_MAX) {
    error = which + ": record_id is not a whole number from " + std::to_string(INT_MIN) + " to " +
            std::to_string(INT_MAX);
    return false;
  }
  record.record_id = static_cast<int>(record_id);

  const int bytes_type = sqlite3_column_type(statement, 4);
  if (bytes_type != SQLITE_BLOB) {
    error = which + ": bytes holds " + TypeName(bytes_type) + ", not bytes";
    return false;
  }
  if (!ReadBlob(statement, 4, record.bytes)) {
    error = Failure("cannot read the bytes of record " + std::to_string(record.id));
    return false;
  }
  return true;
}

std::string HistoryStore::Failure(const std::string& what) const {
  return "history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
}
