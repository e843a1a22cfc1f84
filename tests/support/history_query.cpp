/*
 * Reads and edits the history through SQLite alone. Each query function opens its own connection
 * for the length of the call, and ForEachRow prepares, steps and finalizes the statement while a
 * callback turns the rows into text or hex. A file that does not open or a statement that does not
 * prepare yields no rows, so callers get an empty result instead of an error.
 */
#include "history_query.h"

#include <sqlite3.h>

#include <functional>

namespace {

// A connection closed with its scope; `db` stays null when the file cannot be opened.
struct Database {
  Database(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when the open fails, and it must be closed.
      // Setting null afterwards marks the failure and keeps the destructor from closing it twice.
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~Database() { sqlite3_close(db); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Calls `row` for every row of `sql`; nothing when it does not prepare.
  void ForEachRow(const char* sql, const std::function<void(sqlite3_stmt*)>& row) const {
    if (db == nullptr) return;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    }
    // Also reached when prepare failed; finalizing a null statement does nothing.
    sqlite3_finalize(statement);
  }

  sqlite3* db = nullptr;
};

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // SQLite gives a null pointer for an SQL NULL, from which a std::string must not be built.
  return text ? reinterpret_cast<const char*>(text) : "NULL";
}

std::string LowerHex(const unsigned char* bytes, int n) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < n; ++i) {
    // High half first: byte 0x2f gives '2' and then 'f'.
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace

std::string QueryText(const std::string& path, const char* sql) {
  Database database(path, SQLITE_OPEN_READONLY);
  // A lock held by a writer is retried for up to 2000 ms before the query gives up.
  if (database.db) sqlite3_busy_timeout(database.db, 2000);
  std::string out;
  database.ForEachRow(sql, [&](sqlite3_stmt* statement) {
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      // The bar goes before every column but the first, so a row of 1 and NULL becomes "1|NULL;".
      out += (c ? "|" : "") + ColumnText(statement, c);
    }
    out += ";";
  });
  return out;
}

bool EditHistory(const std::string& path, const char* sql) {
  Database database(path, SQLITE_OPEN_READWRITE);
  // sqlite3_exec runs all statements in `sql`, separated by semicolons, and stops at the first
  // that fails. A change that matches no row still counts as success.
  return database.db != nullptr &&
         sqlite3_exec(database.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<HistoryRow> HistoryRows(const std::string& path) {
  Database database(path, SQLITE_OPEN_READONLY);
  if (database.db) sqlite3_busy_timeout(database.db, 2000);
  std::vector<HistoryRow> rows;
  database.ForEachRow(
      "SELECT id, data_id, bytes FROM records ORDER BY id", [&](sqlite3_stmt* statement) {
        // For an empty or NULL blob SQLite returns a null pointer and a size of 0; LowerHex then
        // reads nothing and gives "".
        rows.push_back(
            {sqlite3_column_int64(statement, 0),
             static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1)),
             LowerHex(static_cast<const unsigned char*>(sqlite3_column_blob(statement, 2)),
                      sqlite3_column_bytes(statement, 2))});
      });
  return rows;
}

HistoryContents ReadHistory(const std::string& path) {
  Database database(path, SQLITE_OPEN_READWRITE);
  HistoryContents contents;
  bool first = true;
  database.ForEachRow("PRAGMA integrity_check", [&](sqlite3_stmt* statement) {
    // A damaged database can report many rows; the first is kept, and `integrity` stays empty if
    // there is none.
    if (first) contents.integrity = ColumnText(statement, 0);
    first = false;
  });
  database.ForEachRow("SELECT bytes FROM records ORDER BY id", [&](sqlite3_stmt* statement) {
    contents.hex.push_back(
        LowerHex(static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0)),
                 sqlite3_column_bytes(statement, 0)));
  });
  return contents;
}
