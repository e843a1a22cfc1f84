#include "uplink_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

#include "history.h"

namespace {

constexpr std::int64_t kHistoryApplicationId = 0x51525848;  // the history's "QRXH"
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS uplink_cursor("
    " broker TEXT PRIMARY KEY, forwarded_through INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS uplink_acked("
    " broker TEXT NOT NULL, record_row INTEGER NOT NULL,"
    " PRIMARY KEY(broker, record_row)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS uplink_lost("
    " broker TEXT NOT NULL, data_id INTEGER NOT NULL, count INTEGER NOT NULL,"
    " PRIMARY KEY(broker, data_id)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS remote_control_audit("
    " id INTEGER PRIMARY KEY, received TEXT NOT NULL, topic TEXT NOT NULL,"
    " text BLOB NOT NULL, device TEXT NOT NULL, outcome TEXT NOT NULL, result INTEGER,"
    " reason TEXT, finished TEXT)",
};

// A prepared statement, finalised when it goes.
class Query {
 public:
  Query(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Query() { sqlite3_finalize(s_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool Ok() const { return s_ != nullptr; }
  Query& Text(int i, const std::string& t) {
    ok_ = ok_ && sqlite3_bind_text64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
                     SQLITE_OK;
    return *this;
  }
  Query& Blob(int i, const std::string& t) {
    ok_ = ok_ && (t.empty() ? sqlite3_bind_zeroblob(s_, i, 0)
                            : sqlite3_bind_blob64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT)) ==
                     SQLITE_OK;
    return *this;
  }
  Query& Int(int i, std::int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  Query& Null(int i) {
    ok_ = ok_ && sqlite3_bind_null(s_, i) == SQLITE_OK;
    return *this;
  }
  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return Ok() && ok_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
  bool Done() { return Step() == SQLITE_DONE; }
  sqlite3_stmt* Get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool ok_ = true;
};

}  // namespace

UplinkStore::UplinkStore(sqlite3* db, std::string path, std::string broker)
    : db_(db), path_(std::move(path)), broker_(std::move(broker)) {}

UplinkStore::~UplinkStore() { sqlite3_close(db_); }

std::unique_ptr<UplinkStore> UplinkStore::Open(const std::string& path, const std::string& broker,
                                               std::string& error) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    error = "history " + path + ": cannot open for the uplink: " +
            (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<UplinkStore> store(new UplinkStore(db, path, broker));
  if (!store->Initialise(error)) return nullptr;
  return store;
}

bool UplinkStore::Initialise(std::string& error) {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, static_cast<int*>(nullptr));
  {
    Query id(db_, "PRAGMA application_id");
    if (id.Step() != SQLITE_ROW || sqlite3_column_int64(id.Get(), 0) != kHistoryApplicationId) {
      error = "history " + path_ + ": not this host's history database";
      return false;
    }
  }
  if (!ReadHistoryId(db_, path_, history_id_, error)) return false;
  if (history_id_.empty()) {
    error = "history " + path_ + ": the file has no identity yet (a polling host gives it one)";
    return false;
  }
  if (!Exec("PRAGMA synchronous=FULL", error) || !Exec("BEGIN IMMEDIATE", error)) return false;
  for (const char* sql : kSchema) {
    if (!Exec(sql, error)) {
      std::string ignored;
      Exec("ROLLBACK", ignored);
      return false;
    }
  }
  return Exec("COMMIT", error) && LoadCursor(error);
}

bool UplinkStore::Exec(const char* sql, std::string& error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = Failure(std::string("\"") + sql + "\" failed");
  return false;
}

std::string UplinkStore::Failure(const std::string& what) const {
  return "history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
}

bool UplinkStore::LoadCursor(std::string& error) {
  Query cursor(db_, "SELECT forwarded_through FROM uplink_cursor WHERE broker = ?1");
  cursor.Text(1, broker_);
  const int rc = cursor.Step();
  if (rc == SQLITE_ROW) {
    forwarded_through_ = sqlite3_column_int64(cursor.Get(), 0);
  } else if (rc != SQLITE_DONE) {
    error = Failure("cannot read the uplink's cursor");
    return false;
  }
  Query acked(db_, "SELECT record_row FROM uplink_acked WHERE broker = ?1 ORDER BY record_row");
  acked.Text(1, broker_);
  int step;
  acked_above_.clear();
  while ((step = acked.Step()) == SQLITE_ROW) {
    acked_above_.insert(sqlite3_column_int64(acked.Get(), 0));
  }
  if (step != SQLITE_DONE) {
    error = Failure("cannot read the rows the broker acknowledged");
    return false;
  }
  return true;
}

bool UplinkStore::NoteAcknowledged(const std::vector<std::int64_t>& rows, std::uint64_t& lost,
                                   std::string& error) {
  lost = 0;
  if (rows.empty()) return true;
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  for (const std::int64_t row : rows) {
    if (row <= forwarded_through_) continue;
    Query add(db_, "INSERT OR IGNORE INTO uplink_acked(broker, record_row) VALUES(?1, ?2)");
    ok = ok && add.Text(1, broker_).Int(2, row).Done();
  }
  // The cursor moves up to just below the first row above it that is not acknowledged.
  Query next(db_,
             "SELECT coalesce((SELECT max(record_row) FROM uplink_acked WHERE broker = ?1 AND"
             " record_row < coalesce((SELECT min(id) FROM records WHERE id > ?2 AND id NOT IN"
             " (SELECT record_row FROM uplink_acked WHERE broker = ?1)), 9223372036854775807)),"
             " ?2)");
  std::int64_t cursor = forwarded_through_;
  if (ok && next.Text(1, broker_).Int(2, forwarded_through_).Step() == SQLITE_ROW) {
    cursor = sqlite3_column_int64(next.Get(), 0);
  } else {
    ok = false;
  }
  cursor = std::max(cursor, forwarded_through_);
  // Every row the cursor passes is acknowledged or no longer in the history; those of the
  // second kind that were never acknowledged are lost. The difference of two int64 values
  // with cursor >= forwarded_through_ fits an unsigned one exactly.
  std::uint64_t acked_passed = 0;
  ok = ok && CountAcked(forwarded_through_, cursor, acked_passed);
  const std::uint64_t passed =
      static_cast<std::uint64_t>(cursor) - static_cast<std::uint64_t>(forwarded_through_);
  const std::uint64_t newly_lost = passed > acked_passed ? passed - acked_passed : 0;
  ok = ok && (newly_lost == 0 || AddLost(0, newly_lost));
  Query drop(db_, "DELETE FROM uplink_acked WHERE broker = ?1 AND record_row <= ?2");
  ok = ok && drop.Text(1, broker_).Int(2, cursor).Done();
  Query save(db_,
             "INSERT INTO uplink_cursor(broker, forwarded_through) VALUES(?1, ?2)"
             " ON CONFLICT(broker) DO UPDATE SET forwarded_through = excluded.forwarded_through");
  ok = ok && save.Text(1, broker_).Int(2, cursor).Done();
  if (!ok) error = Failure("cannot move the uplink's cursor");
  if (!ok || !Exec("COMMIT", error)) {
    std::string ignored;
    Exec("ROLLBACK", ignored);
    return false;
  }
  forwarded_through_ = cursor;
  lost = newly_lost;
  for (const std::int64_t row : rows) {
    if (row > cursor) acked_above_.insert(row);
  }
  acked_above_.erase(acked_above_.begin(), acked_above_.upper_bound(cursor));
  return true;
}

bool UplinkStore::ReadRows(std::int64_t after, std::int64_t before, std::size_t limit,
                           std::vector<OutboxRow>& rows, std::string& error) {
  rows.clear();
  Query q(db_,
          "SELECT id, time, data_id, bytes, record_id, unix_time, crc FROM records"
          " WHERE id > ?1 AND id < ?2"
          " ORDER BY id LIMIT ?3");
  q.Int(1, after).Int(2, before).Int(3, static_cast<std::int64_t>(limit));
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    sqlite3_stmt* s = q.Get();
    OutboxRow row;
    row.id = sqlite3_column_int64(s, 0);
    const sqlite3_int64 data_id = sqlite3_column_int64(s, 2);
    if (sqlite3_column_type(s, 1) != SQLITE_TEXT) {
      row.damage = "its time is not text";
    } else if (sqlite3_column_type(s, 2) != SQLITE_INTEGER || data_id < 0 ||
               data_id > sqlite3_int64{UINT32_MAX}) {
      row.damage = "its data_id is not a whole number from 0 to 4294967295";
    } else if (sqlite3_column_type(s, 3) != SQLITE_BLOB) {
      row.damage = "its bytes are not bytes";
    } else {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      row.time.assign(t != nullptr ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
      row.data_id = static_cast<std::uint32_t>(data_id);
      const sqlite3_int64 kind = sqlite3_column_int64(s, 4);
      row.record_id = kind >= INT_MIN && kind <= INT_MAX ? static_cast<int>(kind) : 0;
      row.unix_time = sqlite3_column_int64(s, 5);
      const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
      const int n = sqlite3_column_bytes(s, 3);
      if (b != nullptr && n > 0) row.bytes.assign(b, b + n);
      // The history's own checksum: a row damaged on disk never goes out as data.
      const bool sound = sqlite3_column_type(s, 4) == SQLITE_INTEGER && kind >= INT_MIN &&
                         kind <= INT_MAX && sqlite3_column_type(s, 5) == SQLITE_INTEGER &&
                         sqlite3_column_type(s, 6) == SQLITE_INTEGER &&
                         sqlite3_column_int64(s, 6) ==
                             RecordChecksum(row.time, row.unix_time, row.data_id, row.record_id,
                                            row.bytes.data(), row.bytes.size());
      if (!sound) row.damage = "its checksum does not match its contents (damaged or edited)";
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read records for the uplink");
    return false;
  }
  return true;
}

bool UplinkStore::LastRow(std::int64_t& row, std::string& error) {
  Query q(db_, "SELECT coalesce(max(id), 0) FROM records");
  if (q.Step() != SQLITE_ROW) {
    error = Failure("cannot read the last record's row");
    return false;
  }
  row = sqlite3_column_int64(q.Get(), 0);
  return true;
}

bool UplinkStore::NoteLost(const std::map<std::uint32_t, std::uint64_t>& lost,
                           std::map<std::uint32_t, std::uint64_t>& totals, std::string& error) {
  bool ok = Exec("BEGIN IMMEDIATE", error);
  for (const auto& [data_id, count] : lost) ok = ok && AddLost(data_id, count);
  if (!ok || !Exec("COMMIT", error)) {
    if (error.empty()) error = Failure("cannot count the rows lost");
    std::string ignored;
    Exec("ROLLBACK", ignored);
    return false;
  }
  return LostTotals(totals, error);
}

bool UplinkStore::AddLost(std::uint32_t data_id, std::uint64_t count) {
  Query add(db_,
            "INSERT INTO uplink_lost(broker, data_id, count) VALUES(?1, ?2, ?3)"
            " ON CONFLICT(broker, data_id) DO UPDATE SET count = count + excluded.count");
  return add.Text(1, broker_)
      .Int(2, data_id)
      .Int(3, static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX)))
      .Done();
}

bool UplinkStore::CountAcked(std::int64_t after, std::int64_t through, std::uint64_t& count) {
  Query q(db_,
          "SELECT count(*) FROM uplink_acked WHERE broker = ?1 AND record_row > ?2"
          " AND record_row <= ?3");
  if (q.Text(1, broker_).Int(2, after).Int(3, through).Step() != SQLITE_ROW) return false;
  count = static_cast<std::uint64_t>(sqlite3_column_int64(q.Get(), 0));
  return true;
}

bool UplinkStore::LostTotals(std::map<std::uint32_t, std::uint64_t>& totals, std::string& error) {
  totals.clear();
  Query q(db_, "SELECT data_id, count FROM uplink_lost WHERE broker = ?1");
  q.Text(1, broker_);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(q.Get(), 0);
    const sqlite3_int64 n = sqlite3_column_int64(q.Get(), 1);
    if (id >= 0 && id <= sqlite3_int64{UINT32_MAX} && n >= 0) {
      totals[static_cast<std::uint32_t>(id)] = static_cast<std::uint64_t>(n);
    }
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read the rows lost");
    return false;
  }
  return true;
}

bool UplinkStore::AuditReceived(const std::string& time, const std::string& topic,
                                const std::string& text, const std::string& device,
                                const std::string& outcome, const std::string& reason,
                                std::optional<int> result, std::int64_t& id, std::string& error) {
  Query q(db_,
          "INSERT INTO remote_control_audit(received, topic, text, device, outcome, result,"
          " reason, finished) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  q.Text(1, time).Text(2, topic).Blob(3, text).Text(4, device).Text(5, outcome);
  result ? q.Int(6, *result) : q.Null(6);
  reason.empty() ? q.Null(7) : q.Text(7, reason);
  result ? q.Text(8, time) : q.Null(8);
  if (!q.Done()) {
    error = Failure("cannot keep a remote request in the audit trail");
    return false;
  }
  id = sqlite3_last_insert_rowid(db_);
  return TrimAudit(error);
}

bool UplinkStore::TrimAudit(std::string& error) {
  Query by_rows(db_,
                "DELETE FROM remote_control_audit WHERE id IN (SELECT id FROM"
                " remote_control_audit ORDER BY id DESC LIMIT -1 OFFSET ?1)");
  Query by_bytes(db_,
                 "DELETE FROM remote_control_audit WHERE id <= (SELECT max(id) FROM"
                 " (SELECT id, sum(length(text) + coalesce(length(reason), 0)) OVER"
                 " (ORDER BY id DESC) AS newer FROM remote_control_audit) WHERE newer > ?1)");
  if (!by_rows.Int(1, kAuditRows).Done() || !by_bytes.Int(1, kAuditBytes).Done()) {
    error = Failure("cannot trim the audit trail");
    return false;
  }
  return true;
}

bool UplinkStore::AuditEndQueued(const std::string& time, const std::string& reason,
                                 std::string& error) {
  Query q(db_,
          "UPDATE remote_control_audit SET outcome = 'interrupted', result = -1, reason = ?1,"
          " finished = ?2 WHERE outcome = 'queued'");
  if (!q.Text(1, reason).Text(2, time).Done()) {
    error = Failure("cannot mark the requests a stop ended in the audit trail");
    return false;
  }
  return true;
}

bool UplinkStore::AuditFinished(std::int64_t id, const std::string& time,
                                const std::string& outcome, int result, const std::string& reason,
                                std::string& error) {
  Query q(db_,
          "UPDATE remote_control_audit SET outcome = ?2, result = ?3, reason = ?4, finished = ?5"
          " WHERE id = ?1");
  q.Int(1, id).Text(2, outcome).Int(3, result);
  reason.empty() ? q.Null(4) : q.Text(4, reason);
  q.Text(5, time);
  if (!q.Done()) {
    error = Failure("cannot keep a remote request's outcome in the audit trail");
    return false;
  }
  return true;
}
