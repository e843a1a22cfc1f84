/*
 * Reads one device's newest audit entries from an SQLite connection that the caller opened and
 * keeps. The schema is asked for the table first, so that a history without one gives an empty
 * list rather than an SQL error; then one query is stepped and each row copied into an entry.
 * Statements belong to a smart pointer, which finalizes them on every return.
 */
#include "audit_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

namespace {

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// A column's bytes as stored, whatever its type (a file edited by hand may hold others).
std::string Bytes(sqlite3_stmt* s, int column) {
  // The blob is fetched before its length, the order SQLite recommends, so that the length belongs
  // to the same form of the value. NULL and an empty blob come back as a null pointer, which must
  // not reach the string constructor.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(s, column));
  const int len = sqlite3_column_bytes(s, column);
  return data != nullptr && len > 0 ? std::string(data, static_cast<std::size_t>(len)) : "";
}

bool HasAuditTable(sqlite3* db, bool& has) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND"
                         " name = 'remote_control_audit'",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return false;
  }
  Statement s(raw);
  const int rc = sqlite3_step(s.get());
  has = rc == SQLITE_ROW;
  // Finding no row is a good answer too; any other code is a failed lookup, which must not pass
  // for a missing table.
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace

bool ReadAuditTrail(sqlite3* db, const std::string& path, const std::string& device,
                    std::size_t limit, std::vector<AuditEntry>& entries, std::string& error) {
  entries.clear();
  const auto failure = [&](const char* what) {
    error = "history " + path + ": " + what + ": " + sqlite3_errmsg(db);
    return false;
  };
  bool has = false;
  if (!HasAuditTable(db, has)) return failure("cannot look for the audit trail");
  if (!has || limit == 0) return true;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT received, topic, text, outcome, result, reason FROM"
                         " remote_control_audit WHERE device = ?1 ORDER BY id DESC LIMIT ?2",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return failure("cannot read the audit trail");
  }
  Statement s(raw);
  sqlite3_bind_text64(s.get(), 1, device.data(), device.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The cap keeps a huge limit from turning negative in the signed conversion, which SQLite would
  // take as no limit: 5000000000 is bound as 2147483647.
  sqlite3_bind_int64(s.get(), 2,
                     static_cast<sqlite3_int64>(std::min<std::size_t>(limit, INT32_MAX)));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    AuditEntry e;
    e.received = Bytes(s.get(), 0);
    e.topic = Bytes(s.get(), 1);
    e.text = Bytes(s.get(), 2);
    e.outcome = Bytes(s.get(), 3);
    if (sqlite3_column_type(s.get(), 4) == SQLITE_INTEGER)
      e.result = sqlite3_column_int64(s.get(), 4);
    if (sqlite3_column_type(s.get(), 5) != SQLITE_NULL) e.reason = Bytes(s.get(), 5);
    entries.push_back(std::move(e));
  }
  // The loop ends on anything but a row, so an error part way is told from the end here; the rows
  // read before it stay in `entries`.
  if (rc != SQLITE_DONE) return failure("cannot read the audit trail");
  return true;
}
