// The host's history of device records and its cache of the latest record of each kind,
// kept in one SQLite database that survives power loss.
//
// Schema 2 (schema 1 files are upgraded in place when opened for writing; nothing is lost):
//   records(id, time, data_id, record_id, bytes, unix_time, crc, device)
//   record_cache(data_id, record_id, bytes, crc)
//   devices(id, name): the name of each device the records came from, made by the writer
//     when a name is first stored; `records.device` holds its id (null: not known, a row
//     of an older host). A renamed device gets a new entry, so older rows keep the name
//     they were taken under. The column, the table and the indexes by device and by time
//     are additions older hosts leave alone (their rows get no device), so the schema
//     number stays 2; a file of an older host gets them when a polling host opens it.
//   history_identity(id, history_id): one row (id 1), the database's identity, a random
//     UUID made when it was created. A new database numbers its rows from 1 again, so a
//     row is told apart from the rows of an earlier database by the identity and its id
//     together. A file of an older host gets its identity when a polling host opens it;
//     the table is an addition older hosts leave alone, so the schema number stays 2.
// `crc` is RecordChecksum/CacheChecksum of the row, checked on every read, so that a row
// damaged on disk is reported and never passes as data; it does not cover `device`, so
// that rows keep their checksums when a file gains the column (and older hosts still
// check them): a damaged device id reads as another name or none, never as other data.
// Rows of a schema 1 file get their checksum (and `unix_time`, from their local `time`)
// when the file is upgraded: damage that happened before the upgrade cannot be told,
// damage after it can. Other programs may add their own tables beside these; the host
// leaves them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

/// One stored record as read back from the history, `id` giving the order of arrival.
struct StoredRecord {
  int64_t id = 0;
  std::string time;  ///< as the records file shows it
  uint32_t data_id = 0;
  int record_id = 0;
  std::vector<unsigned char> bytes;
  int64_t unix_time = 0;    ///< seconds since 1970 (UTC) when it was taken
  std::string device = {};  ///< the device's name; empty when the history does not know it
};

/// Which records a listing takes; every member left empty takes all.
struct RecordQuery {
  std::optional<uint32_t> data_id;
  std::optional<std::string> device;  ///< the device's name as stored
  std::optional<int64_t> since;       ///< taken at or after (seconds since 1970)
  std::optional<int64_t> until;       ///< taken before
  /// True when the rows are picked by name or time (through their indexes).
  bool ByDeviceOrTime() const { return device || since || until; }
};

/// What a device's records between two times come to, at most a given number of them.
struct ThinnedRecords {
  std::vector<StoredRecord> records;  ///< in the order taken (then of arrival)
  uint64_t in_range = 0;              ///< rows of the device in the range, before thinning
  bool thinned = false;               ///< fewer rows picked than there are in the range
};

/// The positions (0 = the oldest) of the rows kept when `rows` rows are thinned evenly to
/// `limit`: all of them when there are not more; else the first and the last and the rest
/// spread evenly between, position i * (rows - 1) / (limit - 1) rounded down (the newest
/// alone for a limit of 1). Ascending and distinct.
std::vector<uint64_t> EvenPicks(uint64_t rows, uint64_t limit);

/// Why a row of the records table cannot be used.
enum class RowFault {
  kNone,
  kTimeNotText,
  kTimeUnreadable,
  kDataId,    ///< not a whole number from 0 to UINT32_MAX
  kRecordId,  ///< not a whole number in the range of an int
  kBytesNotBytes,
  kBytesUnreadable,
  kChecksum,  ///< unix_time or crc missing, or a checksum that does not match the row
};

/// A row of the records table as read back and checked: `fault` kNone, or what makes the
/// row unusable, with `why` naming the file, the row and its fault.
struct CheckedRecord {
  StoredRecord record;  ///< complete when the row can be used
  RowFault fault = RowFault::kNone;
  std::string why;
};

/// CRC-32 (the IEEE 802.3 polynomial) over data_id and record_id (4 bytes each), unix_time
/// (8 bytes), all little-endian, the length of `time` (4 bytes) and its text, then the bytes.
uint32_t RecordChecksum(const std::string& time, int64_t unix_time, uint32_t data_id, int record_id,
                        const unsigned char* bytes, size_t len);
/// CRC-32 over data_id and record_id (4 bytes each, little-endian), then the bytes.
uint32_t CacheChecksum(uint32_t data_id, int record_id, const unsigned char* bytes, size_t len);

/// True for a history identity as the host makes it: a UUID in lowercase text.
bool IsHistoryId(const std::string& text);
/// Reads the identity of the history `path` open on `db`; `id` empty (and true) when the
/// file has none yet. False and `error` when it cannot be read or is not an identity.
bool ReadHistoryId(sqlite3* db, const std::string& path, std::string& id, std::string& error);

/// The history database; one thread at a time, other processes may read it meanwhile.
class HistoryStore {
 public:
  /// Called for a row that cannot be used (damaged, or edited by another tool): its id
  /// and why. Returns false to stop the walk.
  using DamageVisitor = std::function<bool(int64_t id, const std::string& why)>;

  /// Opens or creates the database at `path` for writing, upgrading an older schema, after
  /// SQLite's quick check; nullptr and `error` (naming the path) when it cannot be used.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, std::string& error);
  /// Whether a reader runs SQLite's quick check when it opens the file.
  enum class OpenCheck {
    kQuick,  ///< reads the whole file first: seconds for a large history
    kNone,   ///< for a reader beside the polling host, which checked the file at its start;
             ///< damage met later fails that query, and a row's checksum still tells
  };
  /// Opens an existing database for reading only: it is never created or changed. A file
  /// that fails the quick check is still opened; Damage() says what the check found.
  static std::unique_ptr<HistoryStore> OpenForReading(const std::string& path, std::string& error,
                                                      OpenCheck check = OpenCheck::kQuick);
  /// Opens this host's history at `path`, which must exist and have its identity already,
  /// on a connection of its own for a part of the host that keeps its own tables in the
  /// file (see Connection()) beside a polling host: read-write, never created, its schema
  /// neither upgraded nor quick-checked. `user` names that part when the file cannot be
  /// opened. Of the records, such a store only reads rows (ReadRows, LastRowId,
  /// FirstRowNotAmong); OpenedSchema() is 0.
  static std::unique_ptr<HistoryStore> OpenExisting(const std::string& path,
                                                    const std::string& user, std::string& error);
  /// Counts the rows of the history at `path` on a read-only connection of its own that
  /// waits at most a second for a lock; false and `error` when they cannot be counted.
  static bool CountRecords(const std::string& path, uint64_t& rows, std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  /// What SQLite's quick check found wrong with the file when it was opened; empty: nothing.
  const std::string& Damage() const { return damage_; }
  /// The schema the file had before this connection upgraded it (the current one if none).
  int64_t OpenedSchema() const { return opened_schema_; }
  /// The database's identity (see IsHistoryId); empty only when a file of an older host,
  /// which has none yet, or one whose identity cannot be read, is open for reading.
  const std::string& HistoryId() const { return history_id_; }

  /// Adds one record (committed at once unless inside Begin()/Commit()).
  bool Append(const std::string& time, int64_t unix_time, uint32_t data_id, int record_id,
              const unsigned char* bytes, size_t len, std::string& error);
  /// As above, from the device named `device` (empty: not known).
  bool Append(const std::string& device, const std::string& time, int64_t unix_time,
              uint32_t data_id, int record_id, const unsigned char* bytes, size_t len,
              std::string& error);
  /// The id the last successful Append gave its row.
  int64_t LastAppendedId() const { return last_appended_id_; }
  /// Groups what follows, up to Commit(), into one transaction: one commit to disk.
  bool Begin(std::string& error);
  /// Makes everything since Begin() durable; on failure nothing of it is kept.
  bool Commit(std::string& error);
  /// Drops everything since Begin().
  void Rollback();
  /// Stores `bytes` as the latest record for (data_id, record_id), replacing any earlier one.
  bool SaveCache(uint32_t data_id, int record_id, const unsigned char* bytes, size_t len,
                 std::string& error);
  /// The cached bytes; nullopt with `error` empty when none are cached, nullopt with `error`
  /// when the row cannot be used (wrong type, checksum that does not match).
  std::optional<std::vector<unsigned char>> LoadCache(uint32_t data_id, int record_id,
                                                      std::string& error);
  /// The record identifiers cached for `data_id`, ascending; empty with `error` on failure.
  std::vector<int> CachedRecordIds(uint32_t data_id, std::string& error);
  /// Visits records oldest first, of one data_id or all; `visit` returns false to stop
  /// early. The first row that cannot be used ends the walk with `error` naming it.
  bool ForEachRecord(std::optional<uint32_t> data_id,
                     const std::function<bool(const StoredRecord&)>& visit, std::string& error);
  /// As above, but a row that cannot be used, or a part of the file that cannot be read, is
  /// handed to `damaged` and skipped; false and `error` only when the walk cannot go on.
  bool ForEachRecord(std::optional<uint32_t> data_id,
                     const std::function<bool(const StoredRecord&)>& visit,
                     const DamageVisitor& damaged, std::string& error);

  /// Visits the records `query` takes, as the walk above does. Picked by device or time,
  /// they come in the order they were taken (then of arrival) through the indexes, or in
  /// order of arrival through the table itself when the quick check found damage.
  bool ForEachRecord(const RecordQuery& query,
                     const std::function<bool(const StoredRecord&)>& visit,
                     const DamageVisitor& damaged, std::string& error);
  /// What SQLite's EXPLAIN QUERY PLAN says of the walk of `query` on a file without
  /// damage, its lines joined by "; " (to show which index it takes).
  bool QueryPlan(const RecordQuery& query, std::string& plan, std::string& error);
  /// The records of `device` taken at or after `since` and before `until`, at most `limit`
  /// of them, thinned evenly (EvenPicks) when there are more. The rows are counted and
  /// picked by their position through the index by device and time, so that only the
  /// picked ones are read whole; a picked row that cannot be used goes to `damaged` and is
  /// left out. A file with damage is read through its table, as the listing reads it.
  bool ReadThinned(const std::string& device, int64_t since, int64_t until, uint64_t limit,
                   ThinnedRecords& out, const DamageVisitor& damaged, std::string& error);
  /// What EXPLAIN QUERY PLAN says of ReadThinned's count and walk of the index, their
  /// lines joined by "; ".
  bool ThinnedPlan(std::string& plan, std::string& error);
  /// The device names the history knows, ascending; empty for a file of an older host.
  bool DeviceNames(std::vector<std::string>& names, std::string& error);

  // What retention needs (see history_retention.h).
  /// The newest row of `data_id`; nullopt with `error` empty when it has none.
  std::optional<int64_t> LatestId(uint32_t data_id, std::string& error);
  /// The smallest data_id above `after` (or the smallest of all) that has rows.
  std::optional<uint32_t> NextDataId(std::optional<uint32_t> after, std::string& error);
  /// The first row of `data_id` taken at or after `unix_time`; nullopt when none is.
  std::optional<int64_t> FirstIdTakenSince(uint32_t data_id, int64_t unix_time, std::string& error);
  /// Deletes up to `limit` of the oldest rows of `data_id` with an id below `below`;
  /// `deleted` counts them. One statement: inside Begin()/Commit() or committed at once.
  bool DeleteOldest(uint32_t data_id, int64_t below, int limit, int64_t& deleted,
                    std::string& error);
  /// The oldest rows of all devices, up to `limit`: (id, data_id), ascending.
  bool OldestRows(int limit, std::vector<std::pair<int64_t, uint32_t>>& rows, std::string& error);
  /// Deletes one row by its id.
  bool DeleteRow(int64_t id, std::string& error);
  /// Bytes of the file in use (pages that are not free).
  bool UsedBytes(uint64_t& bytes, std::string& error);

  // What the uplink reads: the records table is its outbox.
  /// Up to `limit` rows with `after` < id < `before`, oldest first, each checked as the
  /// listing checks it; a row that cannot be used comes with its fault, never as data.
  bool ReadRows(int64_t after, int64_t before, size_t limit, std::vector<CheckedRecord>& rows,
                std::string& error);
  /// The highest row id, 0 when there are no rows.
  bool LastRowId(int64_t& id, std::string& error);
  /// The first row above `after` whose id is not among `skip` (ascending); `row` nullopt
  /// when every row above `after` is.
  bool FirstRowNotAmong(int64_t after, const std::vector<int64_t>& skip,
                        std::optional<int64_t>& row, std::string& error);

  const std::string& Path() const { return path_; }
  /// The connection, for other parts of the host that keep their own tables in this file.
  sqlite3* Connection() const { return db_; }

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  HistoryStore(sqlite3* db, std::string path);
  bool InitialiseForWriting(std::string& error);
  bool InitialiseForReading(OpenCheck check, std::string& error);
  bool InitialiseExisting(std::string& error);
  /// True when the file is marked as this host's history.
  bool HasHistoryApplicationId();
  bool SetUpSchema(std::string& error);
  bool ReadIdentity(int64_t& application_id, int64_t& version, int64_t& objects,
                    std::string& error);
  bool CheckIdentity(int64_t application_id, int64_t version, int64_t objects,
                     std::string& error) const;
  bool ConfigureJournal(std::string& error);
  bool CreateSchema(std::string& error);
  bool UpgradeFromSchema1(std::string& error);
  /// Adds the device column, its table of names and the indexes where they are missing.
  bool AddDeviceNames(std::string& error);
  /// True when the file has the device column and its table of names.
  bool HasDeviceNames();
  /// The id of `name` in the devices table, made when it has none; inside the transaction.
  bool DeviceId(const std::string& name, int64_t& id, std::string& error);
  /// Prepares the walk of `query` into filtered_ (see ForEachRecord(query, ...)).
  bool PrepareQuery(const RecordQuery& query, bool by_arrival, std::string& error);
  /// Appends what EXPLAIN QUERY PLAN says of `sql` to `plan`, its lines joined by "; ".
  bool ExplainPlan(const char* sql, std::string& plan, std::string& error);
  /// In the order taken, in one pass; damage ends it (handed to `damaged`).
  bool WalkByTime(const std::function<bool(const StoredRecord&)>& visit,
                  const DamageVisitor& damaged);
  // ReadThinned's pieces (history_thinned.cpp).
  /// The positions of the device's rows in the range, through the index, picked by
  /// EvenPicks: their row ids, in the order taken.
  bool PickThroughIndex(int64_t device_id, int64_t since, int64_t until, uint64_t limit,
                        ThinnedRecords& out, std::vector<int64_t>& ids, std::string& error);
  /// As above through the table itself, for a file with damage: rows that cannot be used
  /// go to `damaged` and are not counted.
  bool PickThroughTable(const std::string& device, int64_t since, int64_t until, uint64_t limit,
                        ThinnedRecords& out, std::vector<int64_t>& ids,
                        const DamageVisitor& damaged, std::string& error);
  /// Reads the rows `ids` whole, each checked; one that cannot be used goes to `damaged`.
  bool ReadPicked(const std::vector<int64_t>& ids, ThinnedRecords& out,
                  const DamageVisitor& damaged, std::string& error);
  /// Reads the identity, making it first when the file has none (a new file, or one of an
  /// older host); inside SetUpSchema's transaction.
  bool EnsureHistoryId(std::string& error);
  bool QuickCheck(std::string& damage, std::string& error);
  bool PrepareStatements(bool writing, std::string& error);
  bool Prepare(const char* sql, Statement& statement, std::string& error);
  /// Prepares `statement` unless that was done already.
  bool PrepareOnFirstUse(const char* sql, Statement& statement, std::string& error);
  bool Execute(const char* sql, std::string& error);
  bool QueryInteger(const char* sql, int64_t& value, std::string& error);
  bool StepToDone(sqlite3_stmt* statement, const char* what, std::string& error);
  /// Reads the row the statement stands on (its columns in the records table's order);
  /// a fault and `why` when it cannot be used.
  RowFault ReadRecordRow(sqlite3_stmt* statement, StoredRecord& record, std::string& why) const;
  /// By arrival: a query by device or time through filtered_, prepared by PrepareQuery.
  bool WalkFrom(const RecordQuery& query, int64_t& after,
                const std::function<bool(const StoredRecord&)>& visit, const DamageVisitor& damaged,
                bool& stopped, std::string& error);
  /// True when the rows after `after` can be read (at least the first of them).
  bool Readable(const RecordQuery& query, int64_t after);
  bool WalkByArrival(const RecordQuery& query,
                     const std::function<bool(const StoredRecord&)>& visit,
                     const DamageVisitor& damaged, std::string& error);
  std::string Failure(const std::string& what) const;

  sqlite3* db_;
  std::string path_;
  std::string damage_;
  std::string history_id_;
  int64_t opened_schema_ = 0;
  int64_t last_appended_id_ = 0;
  int identity_failure_ = 0;  // SQLite's code when the identity could not be read
  Statement append_;
  Statement save_cache_;
  Statement load_cache_;
  Statement cached_ids_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement all_records_;
  Statement records_of_data_id_;
  Statement latest_id_;
  Statement next_data_id_;
  Statement first_data_id_;
  Statement first_since_;
  Statement delete_oldest_;
  Statement oldest_rows_;
  Statement delete_row_;
  // The uplink's reads, prepared when first asked for.
  Statement rows_between_;
  Statement last_row_id_;
  Statement rows_after_;
  // The device names: prepared when the file has them.
  bool device_names_ = false;
  std::map<std::string, int64_t> device_ids_;  // what DeviceId found, until a rollback
  Statement add_device_;
  Statement find_device_;
  Statement filtered_;  // the walk of one query, prepared for it
  // ReadThinned's, prepared when first asked for.
  Statement device_id_;
  Statement count_in_range_;
  Statement ids_in_range_;
  Statement row_by_id_;
  bool iterating_ = false;
};
