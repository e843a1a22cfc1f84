// A device's records over a span of time, thinned evenly to a number a chart can draw:
// counted and picked by their position through the index by device and time, so that a
// week of rows costs a walk of the index and only the picked rows are read whole.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history.h"
#include "history_sqlite.h"

using history_sqlite::ResetOnExit;

namespace {

// Both walk the index by device and time alone (its entries carry the row id).
constexpr char kCountInRange[] =
    "SELECT count(*) FROM records WHERE device = ?1 AND unix_time >= ?2 AND unix_time < ?3";
constexpr char kIdsInRange[] =
    "SELECT id FROM records WHERE device = ?1 AND unix_time >= ?2 AND unix_time < ?3"
    " ORDER BY unix_time, id";

// Position i of `limit` spread over `rows` > `limit`: i * (rows - 1) / (limit - 1) rounded
// down, worked out in parts so that nothing wraps (i * r stays below limit * limit).
uint64_t EvenPosition(uint64_t i, uint64_t rows, uint64_t limit) {
  const uint64_t span = rows - 1, gaps = limit - 1;
  return i * (span / gaps) + i * (span % gaps) / gaps;
}

// Ends a read transaction when the scope ends, so that the count and the walk see the
// same rows however the writer appends meanwhile.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    began_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() {
    if (began_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool began_ = false;
};

}  // namespace

std::vector<uint64_t> EvenPicks(uint64_t rows, uint64_t limit) {
  std::vector<uint64_t> picks;
  if (limit == 0 || rows == 0) return picks;
  if (rows <= limit) {
    for (uint64_t i = 0; i < rows; ++i) picks.push_back(i);
    return picks;
  }
  if (limit == 1) return {rows - 1};
  for (uint64_t i = 0; i < limit; ++i) picks.push_back(EvenPosition(i, rows, limit));
  return picks;
}

bool HistoryStore::ReadThinned(const std::string& device, int64_t since, int64_t until,
                               uint64_t limit, ThinnedRecords& out, const DamageVisitor& damaged,
                               std::string& error) {
  out = ThinnedRecords{};
  if (iterating_) {
    error = "history " + path_ + ": records are already being read";
    return false;
  }
  if (!device_names_ || limit == 0 || since >= until) return true;
  ReadTransaction transaction(db_);
  std::vector<int64_t> ids;
  if (!damage_.empty()) {
    if (!PickThroughTable(device, since, until, limit, out, ids, damaged, error)) return false;
    return ReadPicked(ids, out, damaged, error);
  }
  if (!PrepareOnFirstUse("SELECT id FROM devices WHERE name = ?1", device_id_, error)) {
    return false;
  }
  int64_t device_id = 0;
  {
    sqlite3_stmt* statement = device_id_.get();
    ResetOnExit reset(statement);
    sqlite3_bind_text64(statement, 1, device.data(), device.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return true;  // the history has no row of that name
    if (rc != SQLITE_ROW) {
      error = Failure("cannot look up device \"" + device + "\"");
      return false;
    }
    device_id = sqlite3_column_int64(statement, 0);
  }
  return PickThroughIndex(device_id, since, until, limit, out, ids, error) &&
         ReadPicked(ids, out, damaged, error);
}

bool HistoryStore::PickThroughIndex(int64_t device_id, int64_t since, int64_t until, uint64_t limit,
                                    ThinnedRecords& out, std::vector<int64_t>& ids,
                                    std::string& error) {
  if (!PrepareOnFirstUse(kCountInRange, count_in_range_, error) ||
      !PrepareOnFirstUse(kIdsInRange, ids_in_range_, error)) {
    return false;
  }
  const auto bind = [&](sqlite3_stmt* statement) {
    sqlite3_bind_int64(statement, 1, device_id);
    sqlite3_bind_int64(statement, 2, since);
    sqlite3_bind_int64(statement, 3, until);
  };
  {
    sqlite3_stmt* statement = count_in_range_.get();
    ResetOnExit reset(statement);
    bind(statement);
    if (sqlite3_step(statement) != SQLITE_ROW) {
      error = Failure("cannot count the records");
      return false;
    }
    out.in_range = static_cast<uint64_t>(std::max<int64_t>(sqlite3_column_int64(statement, 0), 0));
  }
  const std::vector<uint64_t> picks = EvenPicks(out.in_range, limit);
  out.thinned = picks.size() < out.in_range;
  ids.reserve(picks.size());
  sqlite3_stmt* statement = ids_in_range_.get();
  ResetOnExit reset(statement);
  bind(statement);
  uint64_t position = 0;
  auto next = picks.begin();
  int rc = SQLITE_ROW;
  while (next != picks.end() && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (position++ != *next) continue;
    ids.push_back(sqlite3_column_int64(statement, 0));
    ++next;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = Failure("cannot walk the records of a device");
    return false;
  }
  return true;
}

bool HistoryStore::PickThroughTable(const std::string& device, int64_t since, int64_t until,
                                    uint64_t limit, ThinnedRecords& out, std::vector<int64_t>& ids,
                                    const DamageVisitor& damaged, std::string& error) {
  RecordQuery query;
  query.device = device;
  query.since = since;
  query.until = until;
  // In order of arrival through the table: each usable row's time and id, then sorted.
  std::vector<std::pair<int64_t, int64_t>> rows;
  if (!ForEachRecord(
          query,
          [&](const StoredRecord& r) {
            rows.emplace_back(r.unix_time, r.id);
            return true;
          },
          damaged, error)) {
    return false;
  }
  std::sort(rows.begin(), rows.end());
  out.in_range = rows.size();
  const std::vector<uint64_t> picks = EvenPicks(rows.size(), limit);
  out.thinned = picks.size() < rows.size();
  for (uint64_t at : picks) ids.push_back(rows[at].second);
  return true;
}

bool HistoryStore::ReadPicked(const std::vector<int64_t>& ids, ThinnedRecords& out,
                              const DamageVisitor& damaged, std::string& error) {
  if (!PrepareOnFirstUse("SELECT id, time, data_id, record_id, bytes, unix_time, crc FROM records"
                         " WHERE id = ?1",
                         row_by_id_, error)) {
    return false;
  }
  out.records.reserve(ids.size());
  sqlite3_stmt* statement = row_by_id_.get();
  StoredRecord record;
  std::string why;
  for (int64_t id : ids) {
    ResetOnExit reset(statement);
    sqlite3_bind_int64(statement, 1, id);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) continue;  // gone since it was picked
    if (rc != SQLITE_ROW) {
      if (!damaged(id, Failure("cannot read record " + std::to_string(id)))) return true;
      continue;
    }
    if (ReadRecordRow(statement, record, why) != RowFault::kNone) {
      if (!damaged(id, why)) return true;
      continue;
    }
    out.records.push_back(record);
  }
  return true;
}

bool HistoryStore::ThinnedPlan(std::string& plan, std::string& error) {
  plan.clear();
  for (const char* sql : {kCountInRange, kIdsInRange}) {
    if (!ExplainPlan(sql, plan, error)) return false;
  }
  return true;
}
