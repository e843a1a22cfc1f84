// The uplink's part of the history database: a cursor per broker over the records
// table (the outbox), the rows acknowledged beyond it, and the audit trail of remote
// control requests. Its own connection to the file, opened by the history store, used by
// the uplink's thread only; the records are read through the history store, which owns
// that table and the schema's identity.
//
// Tables (created when missing):
//   uplink_cursor(broker TEXT PRIMARY KEY, forwarded_through INTEGER NOT NULL)
//     every records.id <= forwarded_through has been acknowledged by that broker
//   uplink_acked(broker TEXT, record_row INTEGER, PRIMARY KEY(broker, record_row))
//     rows above the cursor the broker has acknowledged already (new records go out
//     while an older backlog is still being sent)
//   uplink_lost(broker TEXT, data_id INTEGER, count INTEGER, PRIMARY KEY(broker, data_id))
//     rows retention had to delete before they were forwarded, counted when the cursor
//     passes them (a deleted row no longer says its device: data_id 0)
//   remote_control_audit(id INTEGER PRIMARY KEY, received TEXT NOT NULL, topic TEXT NOT
//     NULL, text BLOB NOT NULL, device TEXT NOT NULL, outcome TEXT NOT NULL, result
//     INTEGER, reason TEXT, finished TEXT)
//     remote requests as received, byte for byte (up to the bound on a request), and
//     what became of them; refusals beyond a few a minute per device are counted in a
//     row of their own. The table keeps its own bound, the newest kAuditRows rows and
//     kAuditBytes of their texts, trimmed oldest first, so history retention leaves it
//     out of its size bound and a remote client can never make it delete records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class HistoryStore;
struct sqlite3;
struct sqlite3_stmt;

/// A history row as the uplink reads it; `damage` says why a row cannot be sent.
struct OutboxRow {
  std::int64_t id = 0;
  std::string time;
  std::uint32_t data_id = 0;
  int record_id = 0;           ///< the record's kind (the module's identifier), not the row
  std::int64_t unix_time = 0;  ///< when it was taken, seconds since 1970 (UTC)
  std::vector<unsigned char> bytes;
  std::string damage;
};

class UplinkStore {
 public:
  static constexpr std::int64_t kAuditRows = 2000;
  static constexpr std::int64_t kAuditBytes = 512 << 10;  // about twice that in pages

  /// Opens the history at `path` (it must exist and be this host's) for `broker`.
  static std::unique_ptr<UplinkStore> Open(const std::string& path, const std::string& broker,
                                           std::string& error);
  ~UplinkStore();
  UplinkStore(const UplinkStore&) = delete;
  UplinkStore& operator=(const UplinkStore&) = delete;

  /// The history's identity (IsHistoryId), read at open: every record payload carries it.
  const std::string& HistoryId() const;
  std::int64_t ForwardedThrough() const { return forwarded_through_; }
  const std::set<std::int64_t>& AckedAbove() const { return acked_above_; }
  /// Notes rows the broker acknowledged and moves the cursor over every row below the
  /// first one not acknowledged. The rows it passes that were never acknowledged are gone
  /// from the history (retention deleted them before they went out): `lost` counts them,
  /// added to uplink_lost in the same transaction, so that each is counted once, however
  /// often the host restarts before the cursor gets there.
  bool NoteAcknowledged(const std::vector<std::int64_t>& rows, std::uint64_t& lost,
                        std::string& error);

  /// Up to `limit` rows with `after` < id < `before`, ascending.
  bool ReadRows(std::int64_t after, std::int64_t before, std::size_t limit,
                std::vector<OutboxRow>& rows, std::string& error);
  /// The highest row id in the records table (0 when empty).
  bool LastRow(std::int64_t& row, std::string& error);

  /// Adds rows lost to the uplink, per data_id; returns the totals.
  bool NoteLost(const std::map<std::uint32_t, std::uint64_t>& lost,
                std::map<std::uint32_t, std::uint64_t>& totals, std::string& error);
  bool LostTotals(std::map<std::uint32_t, std::uint64_t>& totals, std::string& error);

  /// The audit trail: a request as received, then its outcome.
  bool AuditReceived(const std::string& time, const std::string& topic, const std::string& text,
                     const std::string& device, const std::string& outcome,
                     const std::string& reason, std::optional<int> result, std::int64_t& id,
                     std::string& error);
  bool AuditFinished(std::int64_t id, const std::string& time, const std::string& outcome,
                     int result, const std::string& reason, std::string& error);
  /// Requests still "queued" from a run that ended without their outcome: "interrupted".
  bool AuditEndQueued(const std::string& time, const std::string& reason, std::string& error);

 private:
  UplinkStore(std::unique_ptr<HistoryStore> history, std::string broker);
  bool Initialise(std::string& error);
  bool Exec(const char* sql, std::string& error);
  /// The statement of `sql`, prepared at its first use and kept (the cursor is moved about
  /// once a second: parsing its statements each time was most of its cost); null when it
  /// cannot be prepared.
  sqlite3_stmt* Prepared(const char* sql);
  bool LoadCursor(std::string& error);
  bool AddLost(std::uint32_t data_id, std::uint64_t count);
  /// The rows above `after` in uplink_acked, ascending.
  bool ReadAcked(std::int64_t after, std::vector<std::int64_t>& rows);
  /// The oldest audit rows beyond kAuditRows or kAuditBytes go.
  bool TrimAudit(std::string& error);
  std::string Failure(const std::string& what) const;

  std::unique_ptr<HistoryStore> history_;
  sqlite3* db_;  // the history's connection, for the uplink's own tables
  std::string path_, broker_;
  std::int64_t forwarded_through_ = 0;
  std::set<std::int64_t> acked_above_;
  std::map<std::string, sqlite3_stmt*> prepared_;
};
