// The audit trail of control requests written on a thread of its own, for a host without
// an uplink (which writes the trail on its outbox's thread). The event loop only queues;
// beyond a bound entries are counted, and said, instead of kept.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audit_job.h"

class UplinkStore;

class AuditWriter {
 public:
  using Reporter = std::function<void(const std::string&)>;

  /// Writes into the history database at `history_path`, which must exist.
  AuditWriter(std::string history_path, Reporter report);
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  /// Opens the history, marks what a run before left queued as interrupted and starts
  /// the thread.
  bool Start(std::string& error);
  /// Queues an entry; beyond a bound it is only counted.
  void Audit(AuditJob job);
  /// Writes what is queued and stops the thread.
  void Stop();

 private:
  void Run();
  void Write(const AuditJob& job);

  std::string path_;
  Reporter report_;
  std::unique_ptr<UplinkStore> store_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<AuditJob> queue_;
  std::uint64_t dropped_ = 0;
  bool stop_ = false;
  std::map<std::uint64_t, std::int64_t> ids_;  ///< the loop's key -> audit row
  std::thread thread_;
};
