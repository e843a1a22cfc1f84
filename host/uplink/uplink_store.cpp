/*
 * Keeps, for one broker, how far the history's records have been acknowledged, together with the
 * rows lost on the way and an audit trail of remote requests. Opening creates the tables, then
 * loads the cursor and the acknowledged rows above it into memory. Later acknowledgements are
 * written to uplink_acked and move the cursor within one transaction, and the copies in memory
 * change only after it commits. Record rows come through the history store and become outbox rows,
 * while the uplink's own SQL runs on the connection that store lends.
 */
#include "uplink_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <utility>

#include "history.h"

namespace {

// Every statement does nothing when its table exists, so the whole list runs at each open. For the
// same reason a column added here would not reach a database that already has the table.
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

// A prepared statement, finalised when it goes; or one the store keeps, reset for its
// next use when it goes.
class Query {
 public:
  // A failed prepare leaves s_ null, which Step reports as SQLITE_MISUSE, so callers can chain
  // binds and check only the final result.
  Query(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // Two live Query objects on one kept statement would share its bindings and position, so the
  // first must be gone before the second is made.
  explicit Query(sqlite3_stmt* kept) : s_(kept), kept_(true) {}
  ~Query() {
    if (!kept_) {
      sqlite3_finalize(s_);
    } else if (s_ != nullptr) {
      // Resetting leaves the bindings in place, so they are cleared separately and no value
      // carries over to the next use.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool Ok() const { return s_ != nullptr; }
  // ok_ remembers a failed bind: later binds are skipped and Step does not run the statement with
  // a parameter missing. SQLITE_TRANSIENT makes SQLite copy the bytes, so t may be a temporary.
  Query& Text(int i, const std::string& t) {
    ok_ = ok_ && sqlite3_bind_text64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
                     SQLITE_OK;
    return *this;
  }
  Query& Blob(int i, const std::string& t) {
    // An empty text becomes a zero-length blob rather than NULL, which the audit table's NOT NULL
    // text column would reject.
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
  // SQLITE_ROW counts as failure here, so this suits statements that return no rows.
  bool Done() { return Step() == SQLITE_DONE; }
  sqlite3_stmt* Get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool kept_ = false;
  bool ok_ = true;
};

// How the uplink's log names a row it cannot send.
const char* DamageOf(RowFault fault) {
  switch (fault) {
    case RowFault::kNone:
      return "";
    case RowFault::kTimeNotText:
      return "its time is not text";
    case RowFault::kDataId:
      return "its data_id is not a whole number from 0 to 4294967295";
    case RowFault::kBytesNotBytes:
      return "its bytes are not bytes";
    // These four faults share the message after the switch, so kNone alone gives the empty string
    // that marks a row as sendable.
    case RowFault::kTimeUnreadable:
    case RowFault::kRecordId:
    case RowFault::kBytesUnreadable:
    case RowFault::kChecksum:
      break;
  }
  return "its checksum does not match its contents (damaged or edited)";
}

// A damaged row carries only its id and the reason; the other fields keep their defaults, so a
// reader must look at damage before using them.
OutboxRow ToOutboxRow(const CheckedRecord& checked) {
  OutboxRow row;
  row.id = checked.record.id;
  row.damage = DamageOf(checked.fault);
  if (!row.damage.empty()) return row;
  row.time = checked.record.time;
  row.data_id = checked.record.data_id;
  row.record_id = checked.record.record_id;
  row.unix_time = checked.record.unix_time;
  row.bytes = checked.record.bytes;
  return row;
}

}  // namespace

// db_ and path_ are read from history_, not from the moved-from parameter. That relies on history_
// being declared first in the class, since members are initialised in declaration order.
UplinkStore::UplinkStore(std::unique_ptr<HistoryStore> history, std::string broker)
    : history_(std::move(history)),
      db_(history_->Connection()),
      path_(history_->Path()),
      broker_(std::move(broker)) {}

// The kept statements are finalised in the destructor's body, before history_ is destroyed,
// because they belong to the connection it provides.
UplinkStore::~UplinkStore() {
  for (const auto& entry : prepared_) sqlite3_finalize(entry.second);
}

// The map is keyed by the SQL text, so equal texts at different call sites share one statement. A
// failed prepare is not remembered, and the next call tries again.
sqlite3_stmt* UplinkStore::Prepared(const char* sql) {
  const auto found = prepared_.find(sql);
  if (found != prepared_.end()) return found->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  prepared_.emplace(sql, s);
  return s;
}

std::unique_ptr<UplinkStore> UplinkStore::Open(const std::string& path, const std::string& broker,
                                               std::string& error) {
  auto history = HistoryStore::OpenExisting(path, "the uplink", error);
  if (!history) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it. If Initialise fails, the
  // unique_ptr destroys the half-opened store along with its statements.
  std::unique_ptr<UplinkStore> store(new UplinkStore(std::move(history), broker));
  if (!store->Initialise(error)) return nullptr;
  return store;
}

const std::string& UplinkStore::HistoryId() const { return history_->HistoryId(); }

// The tables are created in one transaction, all or none, and the cursor is loaded only after the
// commit, when its tables are sure to exist.
bool UplinkStore::Initialise(std::string& error) {
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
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
  Query q(Prepared(sql));
  if (q.Ok() && q.Done()) return true;
  error = Failure(std::string("\"") + sql + "\" failed");
  return false;
}

// sqlite3_errmsg describes the connection's latest call, so this must run before a ROLLBACK or any
// other statement replaces the message.
std::string UplinkStore::Failure(const std::string& what) const {
  return "history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
}

// A broker without a cursor row is no error: forwarded_through_ stays 0, so a broker seen for the
// first time starts at the beginning of the history.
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
    // A repeated acknowledgement of a row the cursor has passed must not be stored again; one for
    // a row still above it is absorbed by INSERT OR IGNORE.
    if (row <= forwarded_through_) continue;
    Query add(Prepared("INSERT OR IGNORE INTO uplink_acked(broker, record_row) VALUES(?1, ?2)"));
    ok = ok && add.Text(1, broker_).Int(2, row).Done();
  }
  // The cursor moves up to the last acknowledged row below the first row above it that is
  // not acknowledged; a failure to read either is reported below, as the cursor's.
  std::vector<std::int64_t> acked;
  std::optional<std::int64_t> first_unacked;
  std::string history_error;
  ok = ok && ReadAcked(forwarded_through_, acked) &&
       history_->FirstRowNotAmong(forwarded_through_, acked, first_unacked, history_error);
  // The binary search needs the ascending order ReadAcked gives. Without an unacknowledged row the
  // limit is INT64_MAX, so the acknowledged rows below that are passed.
  const auto passed_end =
      std::lower_bound(acked.begin(), acked.end(), first_unacked.value_or(INT64_MAX));
  // The cursor only lands on an acknowledged row. From 10, with 11, 12 and 15 acknowledged and 13
  // and 14 deleted, it moves to 15: five ids passed, three acknowledged, two lost. Were 13 still
  // in the history, it would stop at 12 with none lost.
  const std::int64_t cursor = passed_end == acked.begin()
                                  ? forwarded_through_
                                  : std::max(forwarded_through_, *std::prev(passed_end));
  // Every row the cursor passes is acknowledged or no longer in the history; those of the
  // second kind that were never acknowledged are lost. The difference of two int64 values
  // with cursor >= forwarded_through_ fits an unsigned one exactly.
  const auto acked_passed = static_cast<std::uint64_t>(passed_end - acked.begin());
  const std::uint64_t passed =
      static_cast<std::uint64_t>(cursor) - static_cast<std::uint64_t>(forwarded_through_);
  // The comparison keeps the unsigned subtraction from wrapping to a huge count.
  const std::uint64_t newly_lost = passed > acked_passed ? passed - acked_passed : 0;
  ok = ok && (newly_lost == 0 || AddLost(0, newly_lost));
  // Rows up to the cursor are now covered by it, so their single entries can go; the insert and
  // this delete share the transaction, so a crash cannot leave one without the other.
  Query drop(Prepared("DELETE FROM uplink_acked WHERE broker = ?1 AND record_row <= ?2"));
  ok = ok && drop.Text(1, broker_).Int(2, cursor).Done();
  Query save(Prepared(
      "INSERT INTO uplink_cursor(broker, forwarded_through) VALUES(?1, ?2)"
      " ON CONFLICT(broker) DO UPDATE SET forwarded_through = excluded.forwarded_through"));
  ok = ok && save.Text(1, broker_).Int(2, cursor).Done();
  if (!ok) error = Failure("cannot move the uplink's cursor");
  // A failed COMMIT can leave the transaction open, so it is rolled back too. The rollback's own
  // error goes to a separate string to keep the first cause.
  if (!ok || !Exec("COMMIT", error)) {
    std::string ignored;
    Exec("ROLLBACK", ignored);
    return false;
  }
  forwarded_through_ = cursor;
  lost = newly_lost;
  for (const std::int64_t row : rows) {
    // acked_above_ mirrors uplink_acked: rows above the new cursor are added, and the erase then
    // drops those up to and including it.
    if (row > cursor) acked_above_.insert(row);
  }
  acked_above_.erase(acked_above_.begin(), acked_above_.upper_bound(cursor));
  return true;
}

bool UplinkStore::ReadRows(std::int64_t after, std::int64_t before, std::size_t limit,
                           std::vector<OutboxRow>& rows, std::string& error) {
  rows.clear();
  std::vector<CheckedRecord> records;
  std::string ignored;  // named as the uplink's read, with SQLite's words
  if (!history_->ReadRows(after, before, limit, records, ignored)) {
    error = Failure("cannot read records for the uplink");
    return false;
  }
  rows.reserve(records.size());
  // Damaged rows stay in the result with their reason, so the caller sees their ids instead of an
  // unexplained gap.
  for (const CheckedRecord& record : records) rows.push_back(ToOutboxRow(record));
  return true;
}

bool UplinkStore::LastRow(std::int64_t& row, std::string& error) {
  return history_->LastRowId(row, error);
}

// The counts are added in one transaction, and the totals are read after it commits, so they
// include what was just added.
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

// Opens no transaction of its own: both callers hold one, so the count commits or rolls back with
// their other changes. A count above INT64_MAX is clamped, since SQLite integers are signed
// 64-bit.
bool UplinkStore::AddLost(std::uint32_t data_id, std::uint64_t count) {
  Query add(db_,
            "INSERT INTO uplink_lost(broker, data_id, count) VALUES(?1, ?2, ?3)"
            " ON CONFLICT(broker, data_id) DO UPDATE SET count = count + excluded.count");
  return add.Text(1, broker_)
      .Int(2, data_id)
      .Int(3, static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX)))
      .Done();
}

bool UplinkStore::ReadAcked(std::int64_t after, std::vector<std::int64_t>& rows) {
  rows.clear();
  Query q(
      Prepared("SELECT record_row FROM uplink_acked WHERE broker = ?1 AND record_row > ?2"
               " ORDER BY record_row"));
  q.Text(1, broker_).Int(2, after);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(q.Get(), 0));
  return rc == SQLITE_DONE;
}

bool UplinkStore::LostTotals(std::map<std::uint32_t, std::uint64_t>& totals, std::string& error) {
  totals.clear();
  Query q(db_, "SELECT data_id, count FROM uplink_lost WHERE broker = ?1");
  q.Text(1, broker_);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(q.Get(), 0);
    const sqlite3_int64 n = sqlite3_column_int64(q.Get(), 1);
    // SQLite does not hold the columns to these ranges, so a row whose values would change in the
    // unsigned casts is left out of the totals.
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

// A request that already has a result is finished on arrival, and its received time is stored as
// finished too. Without one, result and finished stay NULL until AuditFinished or AuditEndQueued
// fills them.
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
  // Taken before trimming, so id is set even when TrimAudit fails.
  id = sqlite3_last_insert_rowid(db_);
  return TrimAudit(error);
}

bool UplinkStore::TrimAudit(std::string& error) {
  // LIMIT -1 means no limit, so everything after the newest kAuditRows ids goes: with 2003 rows,
  // the three lowest ids.
  Query by_rows(db_,
                "DELETE FROM remote_control_audit WHERE id IN (SELECT id FROM"
                " remote_control_audit ORDER BY id DESC LIMIT -1 OFFSET ?1)");
  // newer is a running total from the newest row back, including the row itself. With lengths
  // 300000, 200000 and 100000, newest first, it reaches 600000 at the third, over 524288, so that
  // row and all older ones go. When no row exceeds the bound, max(id) is NULL and nothing is
  // deleted.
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

// Matches the exact outcome text 'queued', so it must run before this run queues requests of its
// own, or it would end those as well.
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

// An id that trimming has already removed updates no row and still returns true.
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
