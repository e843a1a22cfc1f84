// The listing of the records that goes on past damage: a row that cannot be used, or a
// part of the file that cannot be read, is named and skipped.
#include <sqlite3.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>

#include "history.h"
#include "history_sqlite.h"

using history_sqlite::ResetOnExit;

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
    if (ReadRecordRow(statement, record, why) != RowFault::kNone) {
      if (!damaged(id, why)) return stopped = true;
      continue;
    }
    if (!visit(record)) return stopped = true;
  }
}
