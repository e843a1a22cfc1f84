// The host's history of device records and its cache of the latest record of each kind,
// kept in one SQLite database that survives power loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

/// One stored record as read back from the history, `id` giving the order of arrival.
struct StoredRecord {
  int64_t id = 0;
  std::string time;
  uint32_t data_id = 0;
  int record_id = 0;
  std::vector<unsigned char> bytes;
};

/// The history database; one thread at a time, other processes may read it meanwhile.
class HistoryStore {
 public:
  /// Opens or creates the database at `path`; nullptr and `error` when it cannot be used.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  /// Adds one record; it is committed to disk when this returns true.
  bool Append(const std::string& time, uint32_t data_id, int record_id, const unsigned char* bytes,
              size_t len, std::string& error);
  /// Groups what follows, up to Commit(), into one transaction: one commit to disk.
  bool Begin(std::string& error);
  /// Makes everything since Begin() durable; on failure nothing of it is kept.
  bool Commit(std::string& error);
  /// Drops everything since Begin().
  void Rollback();
  /// Stores `bytes` as the latest record for (data_id, record_id), replacing any earlier one.
  bool SaveCache(uint32_t data_id, int record_id, const unsigned char* bytes, size_t len,
                 std::string& error);
  /// The cached bytes, whatever their length; nullopt with `error` empty when none are cached.
  std::optional<std::vector<unsigned char>> LoadCache(uint32_t data_id, int record_id,
                                                      std::string& error);
  /// The record identifiers cached for `data_id`, ascending; empty with `error` on failure.
  std::vector<int> CachedRecordIds(uint32_t data_id, std::string& error);
  /// Visits records oldest first, of one data_id or all; `visit` returns false to stop early.
  bool ForEachRecord(std::optional<uint32_t> data_id,
                     const std::function<bool(const StoredRecord&)>& visit, std::string& error);

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  HistoryStore(sqlite3* db, std::string path);
  bool Initialise(std::string& error);
  bool CheckIdentity(bool& fresh, std::string& error);
  bool ConfigureJournal(std::string& error);
  bool CreateSchema(std::string& error);
  bool PrepareStatements(std::string& error);
  bool Prepare(const char* sql, Statement& statement, std::string& error);
  bool Execute(const char* sql, std::string& error);
  bool QueryInteger(const char* sql, int64_t& value, std::string& error);
  bool StepToDone(sqlite3_stmt* statement, const char* what, std::string& error);
  bool ReadRecordRow(sqlite3_stmt* statement, StoredRecord& record, std::string& error);
  std::string Failure(const std::string& what) const;

  sqlite3* db_;
  std::string path_;
  Statement append_;
  Statement save_cache_;
  Statement load_cache_;
  Statement cached_ids_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement all_records_;
  Statement records_of_data_id_;
  bool iterating_ = false;
};
