/*
 * Checks a SQLite database's integrity, then collects its records' bytes as hex in id order, over
 * one connection.
 */
#include "history_file.h"

#include <sqlite3.h>

#include <cctype>

HistoryContents ReadHistory(const std::string& path) {
  HistoryContents contents;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE, a missing file fails here instead of becoming a new database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle to release.
    sqlite3_close(db);
    return contents;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
  // Only the first row is kept; damage can produce several.
  if (sqlite3_step(statement) == SQLITE_ROW) {
    contents.integrity = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_prepare_v2(db, "SELECT hex(bytes) FROM records ORDER BY id", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string hex = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // SQLite's hex() gives upper case: "2C01" becomes "2c01".
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    contents.hex.push_back(hex);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return contents;
}
