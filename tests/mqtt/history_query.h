// Reads a test's history database as text: every row of `sql`, its columns joined by
// '|', each row ended by ';' (NULL as "NULL"), so one comparison checks a whole table.
#pragma once

#include <sqlite3.h>

#include <string>

inline std::string QueryText(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const unsigned char* t = sqlite3_column_text(s, c);
        out += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out += ";";
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}
