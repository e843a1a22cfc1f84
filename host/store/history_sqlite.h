// SQLite helpers the history's own source files share (not for the rest of the host).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <vector>

namespace history_sqlite {

inline const char* TypeName(int type) {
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
inline int BindBytes(sqlite3_stmt* statement, int index, const unsigned char* bytes, size_t len) {
  if (len == 0) return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob64(statement, index, bytes, static_cast<sqlite3_uint64>(len), nullptr);
}

inline bool ReadBlob(sqlite3_stmt* statement, int column, std::vector<unsigned char>& out) {
  const int len = sqlite3_column_bytes(statement, column);
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
  if (len > 0 && data == nullptr) return false;
  out.assign(data, data + (len > 0 ? len : 0));
  return true;
}

}  // namespace history_sqlite
