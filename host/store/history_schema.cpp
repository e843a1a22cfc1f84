// The history's schema: its tables, their upgrade from schema 1, and the database's
// identity (the schema's markers and the history_identity table).
#include "history_schema.h"

#include <sqlite3.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <climits>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "history.h"
#include "history_sqlite.h"

using history_schema::kApplicationId;
using history_schema::kSchemaVersion;
using history_sqlite::ReadBlob;
using history_sqlite::ResetOnExit;

namespace {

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

// The device names: a small table the rows refer to by a small integer, so that millions
// of rows on an SD card carry a byte or two each rather than the name's text. Added to a
// file in place (ALTER TABLE ADD COLUMN rewrites no row): its rows keep their checksums,
// which do not cover the device.
constexpr const char* kDeviceColumn = "ALTER TABLE records ADD COLUMN device INTEGER";
constexpr const char* kDeviceStatements[] = {
    "CREATE TABLE IF NOT EXISTS devices(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
    "CREATE INDEX IF NOT EXISTS records_by_device ON records(device, unix_time)",
    "CREATE INDEX IF NOT EXISTS records_by_time ON records(unix_time)",
};

constexpr const char* kUpgradeFrom1[] = {
    "ALTER TABLE records ADD COLUMN unix_time INTEGER",
    "ALTER TABLE records ADD COLUMN crc INTEGER",
    "ALTER TABLE record_cache ADD COLUMN crc INTEGER",
};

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

bool HistoryStore::HasHistoryApplicationId() {
  int64_t application_id = 0;
  std::string ignored;  // the caller says what is wrong with the file
  return QueryInteger("PRAGMA application_id", application_id, ignored) &&
         application_id == kApplicationId;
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
  if (ok) ok = AddDeviceNames(error);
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
      if (ReadRecordRow(select.get(), record, why) != RowFault::kNone) continue;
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

bool HistoryStore::HasDeviceNames() {
  int64_t found = 0;
  std::string ignored;  // a file that cannot say has none
  return QueryInteger(
             "SELECT (SELECT count(*) FROM pragma_table_info('records') WHERE name = 'device')"
             " + (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'devices')",
             found, ignored) &&
         found == 2;
}

bool HistoryStore::AddDeviceNames(std::string& error) {
  int64_t column = 0;
  if (!QueryInteger("SELECT count(*) FROM pragma_table_info('records') WHERE name = 'device'",
                    column, error) ||
      (column == 0 && !Execute(kDeviceColumn, error))) {
    return false;
  }
  for (const char* sql : kDeviceStatements) {
    if (!Execute(sql, error)) return false;
  }
  return true;
}
