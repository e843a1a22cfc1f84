// History retention: the oldest rows go when they are older than a number of days or when
// the history holds more than a size, in small transactions, and never a device's latest
// row (its newest reading, which matches its cache).
//
// What may be deleted is decided per device by DeletableUpTo: below the device's latest row,
// and at or below what every guard allows. Other parts of the host that must keep rows
// (the uplink keeps every row it has not forwarded yet) add a guard.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class HistoryStore;

struct RetentionLimits {
  std::optional<int> keep_days;        ///< rows taken longer ago than this are deleted
  std::optional<uint64_t> keep_bytes;  ///< the database keeps at most about this much in use
  bool Any() const { return keep_days.has_value() || keep_bytes.has_value(); }
};

class Retention {
 public:
  /// The highest row id of `data_id` that may be deleted, given its newest row
  /// `latest_id`; it runs on the writer thread, with the writer's connection (a guard may
  /// read its own tables through `store`).
  using Guard = std::function<int64_t(HistoryStore& store, uint32_t data_id, int64_t latest_id)>;

  /// What the size bound measures: the database's pages in use less those of tables that
  /// keep a bound of their own (the remote control audit), so that nothing written there
  /// by a remote client can push records out.
  static bool CountedBytes(HistoryStore& store, uint64_t& bytes, std::string& error);

  /// Rows deleted in one transaction at most.
  static constexpr int kBatch = 256;

  explicit Retention(RetentionLimits limits) : limits_(limits) {}
  const RetentionLimits& Limits() const { return limits_; }
  void AddGuard(Guard guard) { guards_.push_back(std::move(guard)); }

  /// The hook: the highest row id of `data_id` that may go (less than `latest_id`).
  int64_t DeletableUpTo(HistoryStore& store, uint32_t data_id, int64_t latest_id) const;

  /// Deletes what the limits say must go, in at most `max_transactions` transactions;
  /// `deleted` counts the rows, `more` says whether some are left for the next pass.
  bool RunPass(HistoryStore& store, int64_t now_unix, int max_transactions, int64_t& deleted,
               bool& more, std::string& error);

 private:
  bool DeleteByAge(HistoryStore& store, int64_t now_unix, int& transactions, int64_t& deleted,
                   bool& more, std::string& error);
  bool DeleteBySize(HistoryStore& store, int& transactions, int64_t& deleted, bool& more,
                    std::string& error);
  /// Deletes the oldest rows of `data_id` below `below` (at most kBatch) in one transaction.
  bool DeleteInTransaction(HistoryStore& store, uint32_t data_id, int64_t below, int64_t& deleted,
                           std::string& error);

  RetentionLimits limits_;
  std::vector<Guard> guards_;
};
