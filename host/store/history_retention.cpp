#include "history_retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "history.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The table with a bound of its own, outside the size bound: the remote control audit.
constexpr const char* kSelfBoundedTable = "remote_control_audit";

// Its pages, as the database's page statistics count them (only its own b-tree is read).
bool SelfBoundedBytes(HistoryStore& store, uint64_t& bytes, std::string& error) {
  static const char kSql[] =
      "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?1 AND aggregate = TRUE";
  sqlite3_stmt* statement = nullptr;
  const bool ok =
      sqlite3_prepare_v2(store.Connection(), kSql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, kSelfBoundedTable, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW;
  const sqlite3_int64 value = ok ? sqlite3_column_int64(statement, 0) : 0;
  sqlite3_finalize(statement);
  if (!ok) {
    error = "history " + store.Path() +
            ": cannot measure the audit trail's pages: " + sqlite3_errmsg(store.Connection());
    return false;
  }
  bytes = value > 0 ? static_cast<uint64_t>(value) : 0;
  return true;
}

}  // namespace

bool Retention::CountedBytes(HistoryStore& store, uint64_t& bytes, std::string& error) {
  uint64_t used = 0, own = 0;
  if (!store.UsedBytes(used, error) || !SelfBoundedBytes(store, own, error)) return false;
  bytes = used > own ? used - own : 0;
  return true;
}

int64_t Retention::DeletableUpTo(HistoryStore& store, uint32_t data_id, int64_t latest_id) const {
  int64_t up_to = latest_id - 1;  // the latest row always stays
  for (const Guard& guard : guards_) up_to = std::min(up_to, guard(store, data_id, latest_id));
  return up_to;
}

bool Retention::RunPass(HistoryStore& store, int64_t now_unix, int max_transactions,
                        int64_t& deleted, bool& more, std::string& error) {
  more = false;
  int transactions = max_transactions;
  if (limits_.keep_days && !DeleteByAge(store, now_unix, transactions, deleted, more, error)) {
    return false;
  }
  if (limits_.keep_bytes && !DeleteBySize(store, transactions, deleted, more, error)) return false;
  return true;
}

bool Retention::DeleteInTransaction(HistoryStore& store, uint32_t data_id, int64_t below,
                                    int64_t& deleted, std::string& error) {
  int64_t count = 0;
  if (!store.Begin(error)) return false;
  if (!store.DeleteOldest(data_id, below, kBatch, count, error) || !store.Commit(error)) {
    store.Rollback();
    return false;
  }
  deleted += count;
  return true;
}

// Every device in turn: its rows taken before the first one within the kept days go.
bool Retention::DeleteByAge(HistoryStore& store, int64_t now_unix, int& transactions,
                            int64_t& deleted, bool& more, std::string& error) {
  const int64_t cutoff = now_unix - int64_t{*limits_.keep_days} * kSecondsPerDay;
  std::optional<uint32_t> data_id;
  while (transactions > 0) {
    data_id = store.NextDataId(data_id, error);
    if (!data_id) return error.empty();
    const std::optional<int64_t> latest = store.LatestId(*data_id, error);
    if (!latest) {
      if (!error.empty()) return false;
      continue;
    }
    const std::optional<int64_t> first_kept = store.FirstIdTakenSince(*data_id, cutoff, error);
    if (!error.empty()) return false;
    const int64_t below =
        std::min(first_kept.value_or(*latest), DeletableUpTo(store, *data_id, *latest) + 1);
    int64_t count = 0;
    --transactions;
    if (!DeleteInTransaction(store, *data_id, below, count, error)) return false;
    deleted += count;
    if (count == kBatch) more = true;
  }
  more = true;  // out of transactions before every device was seen
  return true;
}

// The oldest rows of all devices go until the file's used pages fit the bound again, with
// a twentieth of it to spare so that the next few records do not start it over.
bool Retention::DeleteBySize(HistoryStore& store, int& transactions, int64_t& deleted, bool& more,
                             std::string& error) {
  const uint64_t bound = *limits_.keep_bytes;
  const uint64_t target = bound - bound / 20;
  uint64_t used = 0;
  if (!CountedBytes(store, used, error)) return false;
  if (used <= bound) return true;
  std::vector<std::pair<int64_t, uint32_t>> oldest;
  while (used > target) {
    if (transactions <= 0) {
      more = true;
      return true;
    }
    if (!store.OldestRows(kBatch, oldest, error)) return false;
    // The rows of this batch that may go, in one transaction.
    std::map<uint32_t, int64_t> up_to;
    std::vector<int64_t> doomed;
    for (const auto& [id, data_id] : oldest) {
      auto limit = up_to.find(data_id);
      if (limit == up_to.end()) {
        const std::optional<int64_t> latest = store.LatestId(data_id, error);
        if (!latest) return error.empty();
        limit = up_to.emplace(data_id, DeletableUpTo(store, data_id, *latest)).first;
      }
      if (id <= limit->second) doomed.push_back(id);
    }
    if (doomed.empty()) return true;  // nothing among the oldest may go
    --transactions;
    if (!store.Begin(error)) return false;
    for (const int64_t id : doomed) {
      if (!store.DeleteRow(id, error)) {
        store.Rollback();
        return false;
      }
    }
    if (!store.Commit(error)) return false;
    deleted += static_cast<int64_t>(doomed.size());
    if (!CountedBytes(store, used, error)) return false;
  }
  return true;
}
