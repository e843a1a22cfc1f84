// The listing of the records that goes on past damage: a row that cannot be used, or a
// part of the file that cannot be read, is named and skipped.
#include <sqlite3.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  RecordQuery query;
  query.data_id = data_id;
  return ForEachRecord(query, visit, damaged, error);
}

bool HistoryStore::ForEachRecord(const RecordQuery& query,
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
  if (!query.ByDeviceOrTime()) return WalkByArrival(query, visit, damaged, error);
  // A damaged file is read through the table itself, as the whole listing is: its indexes
  // may be damaged too and leave rows out without a word.
  const bool by_arrival = !damage_.empty();
  if (!PrepareQuery(query, by_arrival, error)) return false;
  return by_arrival ? WalkByArrival(query, visit, damaged, error) : WalkByTime(visit, damaged);
}

bool HistoryStore::WalkByArrival(const RecordQuery& query,
                                 const std::function<bool(const StoredRecord&)>& visit,
                                 const DamageVisitor& damaged, std::string& error) {
  int64_t after = INT64_MIN;
  for (;;) {
    bool stopped = false;
    if (WalkFrom(query, after, visit, damaged, stopped, error)) return true;
    if (!error.empty()) return false;
    // The file cannot be read past `after`: find the first place beyond the damage from
    // which it can, doubling the step and then narrowing it down, so that as little as
    // possible is skipped.
    const int64_t bad = after == INT64_MIN ? 0 : after;
    int64_t unreadable = bad, readable = bad;
    bool found = false;
    for (int64_t step = 1; bad <= INT64_MAX - step; step *= 2) {
      if (Readable(query, bad + step)) {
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
      (Readable(query, middle) ? readable : unreadable) = middle;
    }
    if (!damaged(bad + 1, what + " up to record " + std::to_string(readable) +
                              ": rows in between are skipped")) {
      return true;
    }
    after = readable;
  }
}

bool HistoryStore::Readable(const RecordQuery& query, int64_t after) {
  bool stopped = false;
  std::string error;
  return WalkFrom(
             query, after, [](const StoredRecord&) { return false; },
             [](int64_t, const std::string&) { return false; }, stopped, error) ||
         stopped;
}

// Walks the rows after `after` (moved along as rows are read). True when the walk reached
// the end or the visitor stopped it (`stopped`); false with `error` empty when the file
// could not be read at `after`, false with `error` when the query could not run at all.
bool HistoryStore::WalkFrom(const RecordQuery& query, int64_t& after,
                            const std::function<bool(const StoredRecord&)>& visit,
                            const DamageVisitor& damaged, bool& stopped, std::string& error) {
  const bool filtered = query.ByDeviceOrTime();
  const bool of_data_id = !filtered && query.data_id.has_value();
  sqlite3_stmt* statement = filtered     ? filtered_.get()
                            : of_data_id ? records_of_data_id_.get()
                                         : all_records_.get();
  ResetOnExit reset(statement);
  if (sqlite3_bind_int64(statement, 1, after) != SQLITE_OK ||
      (of_data_id && sqlite3_bind_int64(statement, 2, query.data_id.value_or(0)) != SQLITE_OK)) {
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

// Built from fixed pieces only; every value the caller gives is bound.
bool HistoryStore::PrepareQuery(const RecordQuery& query, bool by_arrival, std::string& error) {
  std::string sql = "SELECT r.id, r.time, r.data_id, r.record_id, r.bytes, r.unix_time, r.crc, ";
  sql += device_names_ ? "n.name FROM records AS r" : "NULL FROM records AS r";
  if (by_arrival) sql += " NOT INDEXED";
  if (device_names_) sql += " LEFT JOIN devices AS n ON n.id = r.device";
  // The first parameter is where a walk by arrival goes on from.
  sql += by_arrival ? " WHERE r.id > ?1" : " WHERE ?1 IS NOT NULL";
  // Not through the index by data_id ("+"): that one would need the rows sorted by time.
  if (query.data_id) sql += " AND +r.data_id = :data_id";
  if (query.device) {
    sql +=
        device_names_ ? " AND r.device = (SELECT id FROM devices WHERE name = :device)" : " AND 0";
  }
  if (query.since) sql += " AND r.unix_time >= :since";
  if (query.until) sql += " AND r.unix_time < :until";
  sql += by_arrival ? " ORDER BY r.id" : " ORDER BY r.unix_time, r.id";
  if (!Prepare(sql.c_str(), filtered_, error)) return false;
  sqlite3_stmt* statement = filtered_.get();
  const auto bind = [&](const char* name, int64_t value) {
    const int index = sqlite3_bind_parameter_index(statement, name);
    return index == 0 || sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
  };
  const int device_index = sqlite3_bind_parameter_index(statement, ":device");
  const bool bound =
      sqlite3_bind_int64(statement, 1, INT64_MIN) == SQLITE_OK &&
      (!query.data_id || bind(":data_id", *query.data_id)) &&
      (device_index == 0 ||
       sqlite3_bind_text64(statement, device_index, query.device->data(), query.device->size(),
                           SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK) &&
      (!query.since || bind(":since", *query.since)) &&
      (!query.until || bind(":until", *query.until));
  if (!bound) error = Failure("cannot select the records");
  return bound;
}

bool HistoryStore::WalkByTime(const std::function<bool(const StoredRecord&)>& visit,
                              const DamageVisitor& damaged) {
  sqlite3_stmt* statement = filtered_.get();
  ResetOnExit reset(statement);
  StoredRecord record;
  std::string why;
  int64_t last = 0;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      damaged(last + 1, "history " + path_ + ": the file cannot be read after record " +
                            std::to_string(last) + ": " + sqlite3_errmsg(db_) +
                            "; the rest is skipped");
      return true;
    }
    last = sqlite3_column_int64(statement, 0);
    if (ReadRecordRow(statement, record, why) != RowFault::kNone) {
      if (!damaged(last, why)) return true;
      continue;
    }
    if (!visit(record)) return true;
  }
}

bool HistoryStore::DeviceNames(std::vector<std::string>& names, std::string& error) {
  names.clear();
  if (!device_names_) return true;
  Statement statement;
  if (!Prepare("SELECT name FROM devices ORDER BY name", statement, error)) return false;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (name != nullptr) names.emplace_back(name, sqlite3_column_bytes(statement.get(), 0));
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot read the device names");
    return false;
  }
  return true;
}

bool HistoryStore::QueryPlan(const RecordQuery& query, std::string& plan, std::string& error) {
  plan.clear();
  if (!PrepareQuery(query, false, error)) return false;
  return ExplainPlan(sqlite3_sql(filtered_.get()), plan, error);
}

bool HistoryStore::ExplainPlan(const char* sql, std::string& plan, std::string& error) {
  Statement explain;
  if (!Prepare((std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), explain, error)) return false;
  int rc;
  while ((rc = sqlite3_step(explain.get())) == SQLITE_ROW) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(explain.get(), 3));
    plan += (plan.empty() ? "" : "; ") + std::string(detail != nullptr ? detail : "");
  }
  if (rc != SQLITE_DONE) {
    error = Failure("cannot explain the query");
    return false;
  }
  return true;
}
