// The host's disk work, off the event loop: a writer thread takes records and records-file
// lines from a bounded queue, commits the records of one window together (their history
// rows and each device's cache), and only then writes their lines to the records file, in
// the order they were queued. So a line in the records file is always in the history
// (unless it says "stored": false), and a slow or locked database costs history latency,
// never line timing.
//
//   loop thread                       writer thread
//   Store(record) / WriteLine(line) -> queue -> wait out the commit window
//                                               BEGIN; cache + row for each record; COMMIT
//                                               records lines of the group, in order
//   NotifyFd() readable             <-          news: rows committed, failures
//   TakeNews(), commit observers
//
// A group whose commit fails (a full disk, a database locked past the busy limit) is
// rolled back whole; its records get lines marked "stored": false with the reason. A
// records file that fails is reported once, and the news says so: the host then stops.
// Stop() commits what is queued within a bound; what it could not commit is reported,
// never claimed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "history.h"
#include "history_retention.h"
#include "records_log.h"

struct HistoryWriterOptions {
  /// Records arriving within this time of the first one waiting are committed together.
  std::chrono::milliseconds commit_window{250};
  /// Records waiting at most; a record beyond is neither stored nor written (and counted).
  std::size_t queue_limit = 16384;
  /// How long a commit waits for a database another program holds locked.
  std::chrono::milliseconds busy_limit{5000};
  RetentionLimits retention;
};

/// A record for the history, and (when `cache` is set) the device's cache in the same commit.
struct QueuedRecord {
  std::string time;
  int64_t unix_time = 0;
  uint32_t data_id = 0;
  int record_id = 0;
  std::vector<unsigned char> bytes;
  std::string device;   ///< the device's name (empty: not known)
  bool history = true;  ///< false: only the cache is saved, and no line is written
  bool cache = false;
  std::string values_json;  ///< the line's "values" (see RecordLineMarks)
};

/// A history row the writer committed, with what it holds, so that a reader that follows
/// the commits (the uplink) need not read it back.
struct CommittedRow {
  int64_t id = 0;
  uint32_t data_id = 0;
  int record_id = 0;
  int64_t unix_time = 0;
  std::string time;
  std::vector<unsigned char> bytes;
};

/// What the writer did since the last TakeNews.
struct WriterNews {
  std::vector<CommittedRow> committed;  ///< in commit order
  std::uint64_t not_stored = 0;         ///< records whose commit failed
  std::uint64_t retention_deleted = 0;  ///< rows deleted by retention
  std::uint64_t commits = 0;            ///< transactions that committed records
  std::string records_failure;          ///< not empty once the records file failed
};

/// What Stop() could do.
struct WriterStopOutcome {
  bool finished = true;             ///< the writer ended within the bound
  std::uint64_t not_committed = 0;  ///< records left uncommitted (their lines not written)
};

class HistoryWriter : public RecordLines {
 public:
  using Reporter = std::function<void(const std::string&)>;
  /// Decides, on the writer thread, what else retention must keep (see history_retention.h).
  using Guard = Retention::Guard;

  /// `store` and `records` may be null (nothing is committed, or no lines are written).
  /// `report` is called from the writer thread too; it must be safe for that.
  HistoryWriter(std::unique_ptr<HistoryStore> store, std::unique_ptr<RecordsLog> records,
                HistoryWriterOptions options, Reporter report);
  ~HistoryWriter() override;
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  /// Before Start(): a retention guard, run on the writer thread with the store.
  void AddRetentionGuard(Guard guard);
  /// Starts the thread; what was queued before is taken at once. False and `error` when
  /// the thread or its notification descriptor cannot be made.
  bool Start(std::string& error);

  // On the loop thread:
  /// Queues a record; false when the queue is full (the record is dropped and counted).
  bool Store(QueuedRecord record);
  /// Queues a records-file line, written after everything queued before it.
  bool WriteLine(const std::string& line) override;
  /// An eventfd that is readable when there is news; -1 before Start().
  int NotifyFd() const;
  /// Whether the descriptor turns readable after every commit (the default), or only for
  /// a records file that failed: the loop then takes the rest of the news when it looks
  /// (TakeNews), without a wake-up for each commit.
  void NotifyEachCommit(bool each);
  /// What happened since the last call (and clears the descriptor's readiness).
  WriterNews TakeNews();
  /// Records dropped because the queue was full.
  std::uint64_t Dropped() const;

  /// Stops taking work and commits what is queued, giving up on a locked database after
  /// `bound`; the thread is left behind (and leaves the process with it) only when a
  /// write of the operating system itself outlasts the bound.
  WriterStopOutcome Stop(std::chrono::milliseconds bound);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

/// The writer's side on the event loop: watches its descriptor, hands the rows of every
/// commit to the observers (on the loop's thread, after their lines were written) and
/// keeps count of what went wrong.
class WriterWatch {
 public:
  using CommitObserver = std::function<void(const std::vector<CommittedRow>& rows)>;

  /// Both outlive the watch.
  WriterWatch(HistoryWriter& writer, EventLoop& events);
  ~WriterWatch();
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;

  /// After the writer's Start(); false and `error` when the loop cannot watch it.
  bool Start(std::string& error);
  void OnCommitted(CommitObserver observer) { observers_.push_back(std::move(observer)); }
  /// Takes the writer's news now (the loop does when the descriptor is readable).
  void TakeNews();

  /// The records file failed (the host must stop); its error names the path and reason.
  bool RecordsFailed() const { return !records_failure_.empty(); }
  const std::string& RecordsFailure() const { return records_failure_; }
  /// Records whose commit failed.
  std::uint64_t NotStored() const { return not_stored_; }
  std::uint64_t Committed() const { return committed_; }
  std::uint64_t RetentionDeleted() const { return retention_deleted_; }

 private:
  HistoryWriter& writer_;
  EventLoop& events_;
  EventLoop::WatchId watch_ = 0;
  std::vector<CommitObserver> observers_;
  std::string records_failure_;
  std::uint64_t not_stored_ = 0, committed_ = 0, retention_deleted_ = 0;
};
