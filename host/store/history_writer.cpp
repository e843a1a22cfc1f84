/*
 * Moves records and text lines from the loop's thread to a detached worker through one
 * mutex-guarded deque. Run empties the queue into a group, then, with the mutex free, Process
 * commits it, writes its lines, moves the contents into the rows and publishes the news;
 * RunRetention follows on the same thread. The mutex guards the queue, its counters, the stop
 * deadline and the news, while the retention state and the last commit error belong to the worker
 * and need no lock. WriterWatch sits on the other side and turns a readable descriptor into calls
 * to its observers.
 */
#include "history_writer.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "numbers.h"
#include "record_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// A group is committed at the latest when this many records wait, window or not.
constexpr std::size_t kMaxGroup = 4096;
// Retention runs between groups, at most this many small transactions at a time, and
// looks again this often when it found nothing to do.
constexpr int kRetentionTransactions = 4;
constexpr auto kRetentionEvery = std::chrono::seconds(10);
constexpr auto kBusyPause = std::chrono::milliseconds(5);

// One queue entry: `is_record` chooses between `record` and `line`, and the other stays unused.
// Both kinds share one queue so that their relative order survives to the records file.
struct Item {
  bool is_record = false;
  QueuedRecord record;
  std::string line;
  // Taken when the item is queued, so that the commit window counts from the arrival and not from
  // when the writer gets round to it.
  Clock::time_point queued{};
};

std::string RecordText(const QueuedRecord& r) {
  return "a record of data_id " + std::to_string(r.data_id) + " taken at " + r.time;
}

}  // namespace

// Held by shared_ptr from both HistoryWriter and the thread's lambda: a thread that outlasts Stop
// still has its store, mutex and descriptor after the HistoryWriter is gone.
struct HistoryWriter::Shared {
  Shared(std::unique_ptr<HistoryStore> s, std::unique_ptr<RecordsLog> r, HistoryWriterOptions o,
         Reporter rep)
      : store(std::move(s)),
        records(std::move(r)),
        options(o),
        report(std::move(rep)),
        retention(o.retention) {}
  ~Shared() {
    if (notify_fd >= 0) ::close(notify_fd);
  }

  // Owned by the writer thread once it runs.
  std::unique_ptr<HistoryStore> store;
  std::unique_ptr<RecordsLog> records;
  const HistoryWriterOptions options;
  const Reporter report;
  Retention retention;
  Clock::time_point last_retention{};
  // Starts true so that the first group is followed by a pass at once, without the ten-second
  // pause.
  bool retention_more = true;
  std::string last_commit_failure;  // reported once per reason

  std::mutex mutex;
  std::condition_variable wake;      // work or a stop for the writer
  std::condition_variable finished;  // the writer ended
  std::deque<Item> queue;
  // Counts records (cache-only ones too) but not lines, so it can be smaller than queue.size(). It
  // must change under the mutex together with the queue.
  std::size_t queued_records = 0;
  // Records already taken off the queue whose group is still being worked on; Stop adds them to
  // its count when the thread does not end in time.
  std::size_t in_flight_records = 0;
  bool started = false;
  bool stopping = false;
  bool done = false;
  Clock::time_point stop_deadline = Clock::time_point::max();
  WriterNews news;
  bool notify_each_commit = true;
  std::uint64_t dropped = 0;
  int notify_fd = -1;

  void Run();
  void WaitForGroup(std::unique_lock<std::mutex>& lock);
  void Process(std::vector<Item>& group);
  bool Commit(std::vector<Item>& group, std::vector<CommittedRow>& rows, std::string& error);
  void WriteLines(const std::vector<Item>& group, const std::string& not_stored);
  static void HandOverContents(std::vector<Item>& group, std::vector<CommittedRow>& rows);
  void RunRetention();
  void Notify();
  bool GiveUpWaiting(int tries);
  static int OnBusy(void* self, int tries);
};

HistoryWriter::HistoryWriter(std::unique_ptr<HistoryStore> store,
                             std::unique_ptr<RecordsLog> records, HistoryWriterOptions options,
                             Reporter report)
    : shared_(std::make_shared<Shared>(std::move(store), std::move(records), options,
                                       std::move(report))) {}

HistoryWriter::~HistoryWriter() {
  if (!shared_->stopping) Stop(std::chrono::milliseconds(1000));
}

void HistoryWriter::AddRetentionGuard(Guard guard) {
  shared_->retention.AddGuard(std::move(guard));
}

bool HistoryWriter::Start(std::string& error) {
  Shared& s = *shared_;
  // Made before the thread exists, so the writer can read notify_fd without a lock. Non-blocking,
  // because TakeNews may read it when there is nothing to read.
  s.notify_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.notify_fd < 0) {
    error = "cannot make the history writer's notification descriptor";
    return false;
  }
  // Installed while this thread still has the connection to itself. The handler keeps a raw
  // pointer to Shared, which also owns the store.
  if (s.store) sqlite3_busy_handler(s.store->Connection(), &Shared::OnBusy, &s);
  // Every signal is for the loop's thread: the writer blocks them all (SIGPIPE included,
  // so a records reader that goes away is a failed write, not a dead host).
  sigset_t all, saved;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so the mask is set around the creation and
  // then restored, on the failure path as well.
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    // The lambda copies the shared_ptr; a raw pointer would dangle if Stop gave up on the thread.
    // Being detached, the thread cannot be joined, so Stop waits for `done` instead.
    std::thread([shared = shared_] { shared->Run(); }).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    error = std::string("cannot start the history writer: ") + e.what();
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.started = true;
  return true;
}

bool HistoryWriter::Store(QueuedRecord record) {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stopping) return false;
  if (s.queued_records >= s.options.queue_limit) {
    ++s.dropped;
    return false;
  }
  Item item;
  item.is_record = true;
  item.record = std::move(record);
  item.queued = Clock::now();
  s.queue.push_back(std::move(item));
  ++s.queued_records;
  // The writer sleeps in two places: on an empty queue, which the first item ends, and in the
  // commit window, which only a full group or a stop cuts short. Records 2 to 4095 of a group
  // therefore wake nobody.
  if (s.queue.size() == 1 || s.queued_records >= kMaxGroup) s.wake.notify_one();
  return true;
}

bool HistoryWriter::WriteLine(const std::string& line) {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Once a records file failure is in the news, further lines are refused here, since WriteLines
  // would skip them anyway.
  if (s.stopping || !s.news.records_failure.empty()) return false;
  Item item;
  item.line = line;
  item.queued = Clock::now();
  s.queue.push_back(std::move(item));
  if (s.queue.size() == 1) s.wake.notify_one();
  return true;
}

int HistoryWriter::NotifyFd() const { return shared_->notify_fd; }

void HistoryWriter::NotifyEachCommit(bool each) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->notify_each_commit = each;
}

// Takes the news gathered so far: the rows are swapped out and the counts reset, so nothing is
// reported twice. `records_failure` is copied and stays set, because WriteLine and Process test it
// later.
WriterNews HistoryWriter::TakeNews() {
  Shared& s = *shared_;
  std::uint64_t count = 0;
  if (s.notify_fd >= 0) {
    // Drained before the news is taken. News added between the two steps is taken now and costs at
    // most one empty wake-up; in the opposite order its wake-up would be erased and the rows would
    // wait for the next commit.
    const ssize_t n = ::read(s.notify_fd, &count, sizeof count);
    (void)n;  // nothing to read: no news since the last call
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  WriterNews news;
  news.committed.swap(s.news.committed);
  news.not_stored = s.news.not_stored;
  news.retention_deleted = s.news.retention_deleted;
  news.commits = s.news.commits;
  news.records_failure = s.news.records_failure;
  s.news.not_stored = 0;
  s.news.retention_deleted = 0;
  s.news.commits = 0;
  return news;
}

std::uint64_t HistoryWriter::Dropped() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->dropped;
}

// Without a running thread the queue is processed right here. Otherwise it sets the deadline,
// wakes the writer and waits for `done`; a repeated call while the writer still runs keeps the
// first deadline.
WriterStopOutcome HistoryWriter::Stop(std::chrono::milliseconds bound) {
  Shared& s = *shared_;
  WriterStopOutcome outcome;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.started) {
    // Never started: run what was queued here, as the thread would have.
    s.stopping = true;
    s.stop_deadline = Clock::now() + bound;
    std::vector<Item> group(std::make_move_iterator(s.queue.begin()),
                            std::make_move_iterator(s.queue.end()));
    s.queue.clear();
    s.queued_records = 0;
    // Process locks the mutex itself to publish the news, so it must be free by then.
    lock.unlock();
    if (!group.empty()) s.Process(group);
    return outcome;
  }
  if (!s.stopping) {
    s.stopping = true;
    s.stop_deadline = Clock::now() + bound;
    s.wake.notify_one();
  }
  // A little beyond the busy wait's own deadline, for the commit that gave up to return.
  const auto limit = s.stop_deadline + std::chrono::milliseconds(100);
  // With a bound of 1000 ms the database wait ends at about 1000 ms and this wait at 1100 ms.
  if (!s.finished.wait_until(lock, limit, [&] { return s.done; })) {
    outcome.finished = false;
    outcome.not_committed = s.queued_records + s.in_flight_records;
    return outcome;
  }
  s.started = false;
  outcome.not_committed = s.queued_records;
  return outcome;
}

// The thread's loop. Since Store and WriteLine refuse work once `stopping` is set, the queue can
// only shrink after that, and the loop ends when it is empty or the deadline has passed.
void HistoryWriter::Shared::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    if (queue.empty()) break;  // stopping with nothing left
    WaitForGroup(lock);
    // Tested before the queue is emptied, so that records given up here are still in it for the
    // count and the report below.
    if (stopping && Clock::now() >= stop_deadline) break;
    std::vector<Item> group;
    group.reserve(queue.size());
    for (Item& item : queue) group.push_back(std::move(item));
    queue.clear();
    // Both counters change under the same lock as the queue, so Stop sees each record as queued or
    // in flight, never as both.
    in_flight_records = queued_records;
    queued_records = 0;
    lock.unlock();
    Process(group);
    RunRetention();
    lock.lock();
    in_flight_records = 0;
  }
  // What is left could not be committed before the stop's deadline.
  if (queued_records > 0) {
    const std::string first =
        RecordText(std::find_if(queue.begin(), queue.end(), [](const Item& i) {
                     // The search always finds a record, because `queued_records` is above zero;
                     // leftover lines alone skip this report.
                     return i.is_record;
                   })->record);
    report("history: " + Counted(queued_records, "record was", "records were") +
           " not committed before the stop (the first: " + first +
           "); their lines were not written");
  }
  done = true;
  finished.notify_all();
}

// Waits out the commit window of the first record waiting, unless the group is full or a
// stop asks for everything now.
void HistoryWriter::Shared::WaitForGroup(std::unique_lock<std::mutex>& lock) {
  const auto first = std::find_if(queue.begin(), queue.end(),
                                  [](const Item& i) { return i.is_record && i.record.history; });
  // A cache-only record makes no row and no line, so it does not open a window of its own. If a
  // history record is queued too, both go in its group.
  if (first == queue.end()) return;  // only lines and caches: no reason to wait
  // Counted from the record's arrival: with a 250 ms window, a record that already waited 100 ms
  // behind the previous group waits 150 ms more, and one that waited 300 ms not at all. The time
  // is computed before the wait, since a push_back during it invalidates `first`.
  const auto until = first->queued + options.commit_window;
  wake.wait_until(lock, until, [&] { return stopping || queued_records >= kMaxGroup; });
}

// Runs one group through commit, lines, hand-over and news, in that order. The lines need the
// commit's result and the bytes, and HandOverContents moves those bytes away, so it must come
// after WriteLines.
void HistoryWriter::Shared::Process(std::vector<Item>& group) {
  std::vector<CommittedRow> rows;
  std::string error;
  std::size_t records_in_group = 0;
  // Only history records count; a cache-only record has no line that could say it was not stored.
  for (const Item& item : group) records_in_group += item.is_record && item.record.history;
  const bool committed = Commit(group, rows, error);
  if (!committed) {
    // Compared with the last reason, so a disk that stays full is reported once and not for each
    // group; a different error is reported again.
    if (error != last_commit_failure) {
      report("history: " + Counted(records_in_group, "record is", "records are") +
             " not stored (their lines say \"stored\": false): " + error);
      last_commit_failure = error;
    }
  } else if (!last_commit_failure.empty() && records_in_group > 0) {
    // Needs a history record in the group: Commit also returns true for a group of lines, which
    // proves nothing about the database.
    report("history: records are stored again");
    last_commit_failure.clear();
  }
  WriteLines(group, committed ? std::string() : error);
  HandOverContents(group, rows);
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    news.committed.insert(news.committed.end(), rows.begin(), rows.end());
    if (committed && records_in_group > 0 && store) ++news.commits;
    if (!committed) news.not_stored += records_in_group;
    tell = notify_each_commit;
    if (records && records->Failed() && news.records_failure.empty()) {
      news.records_failure = records->LastError();
      report(news.records_failure);
      tell = true;  // the host stops for it
    }
  }
  // Called after the news is in place and the mutex released, so the woken loop finds the news and
  // need not wait for this thread's lock.
  if (tell) Notify();
}

// Puts the whole group in one transaction: either each record is in the database and `rows` has
// one entry for each history record, or nothing is and `rows` is empty. Without a store or without
// records it succeeds without opening a transaction.
bool HistoryWriter::Shared::Commit(std::vector<Item>& group, std::vector<CommittedRow>& rows,
                                   std::string& error) {
  if (!store) return true;
  bool any = false;
  for (const Item& item : group) any = any || item.is_record;
  if (!any) return true;
  bool ok = store->Begin(error);
  for (const Item& item : group) {
    // Stops at the first failure, so `error` keeps that step's reason for the report and the
    // lines.
    if (!ok) break;
    if (!item.is_record) continue;
    const QueuedRecord& r = item.record;
    if (r.cache) {
      ok = store->SaveCache(r.data_id, r.record_id, r.bytes.data(), r.bytes.size(), error);
    }
    if (ok && r.history) {
      ok = store->Append(r.device, r.time, r.unix_time, r.data_id, r.record_id, r.bytes.data(),
                         r.bytes.size(), error);
      if (ok)
        rows.push_back({store->LastAppendedId(), r.data_id, r.record_id, r.unix_time, {}, {}});
    }
  }
  ok = ok && store->Commit(error);
  if (!ok) {
    store->Rollback();
    // Rows appended before the failure were rolled back with the rest; left here, they would reach
    // the observers as committed.
    rows.clear();
  }
  return ok;
}

void HistoryWriter::Shared::WriteLines(const std::vector<Item>& group,
                                       const std::string& not_stored) {
  if (!records) return;
  for (const Item& item : group) {
    // Tested before each item, so nothing more is written after a failure; Process then puts the
    // failure in the news.
    if (records->Failed()) return;
    if (!item.is_record) {
      records->WriteLine(item.line);
      continue;
    }
    const QueuedRecord& r = item.record;
    if (!r.history) continue;
    RecordLineFields line;
    line.time = r.time;
    line.data_id = r.data_id;
    line.record_id = r.record_id;
    // Points into the group's own bytes without a copy, which holds because the group is moved
    // from only afterwards.
    line.bytes = r.bytes.data();
    line.size = r.bytes.size();
    line.device = r.device;
    line.not_stored = not_stored;
    line.values_json = r.values_json;
    records->WriteRecord(line);
  }
}

// The committed rows take their records' time and bytes, which the group no longer needs
// once its lines are written: moved, not copied. `rows` follows the group's history
// records in order (Commit appends one for each, or none when the commit failed).
void HistoryWriter::Shared::HandOverContents(std::vector<Item>& group,
                                             std::vector<CommittedRow>& rows) {
  auto row = rows.begin();
  for (Item& item : group) {
    if (row == rows.end()) return;
    // Must skip the same items as Commit, or contents would land in the wrong row. For a group of
    // a line, record A, a cache-only record and record B, `rows` is A, B: the line and the
    // cache-only record are passed over without advancing `row`.
    if (!item.is_record || !item.record.history) continue;
    row->time = std::move(item.record.time);
    row->bytes = std::move(item.record.bytes);
    ++row;
  }
}

// Runs after a group and on no timer, so an idle writer deletes nothing.
void HistoryWriter::Shared::RunRetention() {
  if (!store || !retention.Limits().Any()) return;
  const auto now = Clock::now();
  // If the last pass left more to delete, the next group is followed by another pass at once.
  // Otherwise a group 7 s after the last pass skips it and one 12 s after runs it.
  if (!retention_more && now - last_retention < kRetentionEvery) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Deleting old rows would use up the time a stop has for committing.
    if (stopping) return;
  }
  last_retention = now;
  int64_t deleted = 0;
  std::string error;
  if (!retention.RunPass(*store, static_cast<int64_t>(std::time(nullptr)), kRetentionTransactions,
                         deleted, retention_more, error)) {
    report("history: cannot delete old records: " + error);
    // Puts the next attempt off by ten seconds, so a failing pass does not repeat after each
    // group.
    retention_more = false;
  }
  if (deleted > 0) {
    std::lock_guard<std::mutex> lock(mutex);
    news.retention_deleted += static_cast<std::uint64_t>(deleted);
  }
}

// The eventfd adds up writes until it is read, so several commits before the loop looks give one
// readable state, and one TakeNews fetches them all.
void HistoryWriter::Shared::Notify() {
  if (notify_fd < 0) return;
  const std::uint64_t one = 1;
  const ssize_t n = ::write(notify_fd, &one, sizeof one);
  (void)n;  // the counter is already readable
}

// SQLite asks whether to try again while another connection holds the lock: yes, until the
// busy limit, or until a stop's deadline.
bool HistoryWriter::Shared::GiveUpWaiting(int tries) {
  // SQLite counts the tries from 0 for each lock; at 5 ms a try, a limit of 5000 ms is reached at
  // try 1000. Only the pauses are counted, not the time the tries take.
  const auto waited = kBusyPause * tries;
  if (waited >= options.busy_limit) return true;
  std::lock_guard<std::mutex> lock(mutex);
  // Gives up one pause early, when another sleep would reach the deadline.
  return stopping && Clock::now() + kBusyPause >= stop_deadline;
}

// Zero makes SQLite return its busy error to the caller, which ends in Commit's rollback; any
// other value makes it try again. The sleep is outside GiveUpWaiting's lock, so Store does not
// wait for it.
int HistoryWriter::Shared::OnBusy(void* self, int tries) {
  auto* s = static_cast<Shared*>(self);
  if (s->GiveUpWaiting(tries)) return 0;
  std::this_thread::sleep_for(kBusyPause);
  return 1;
}

WriterWatch::WriterWatch(HistoryWriter& writer, EventLoop& events)
    : writer_(writer), events_(events) {}

WriterWatch::~WriterWatch() {
  // The callback holds `this`, so it must be gone from the loop before the watch is. Zero means
  // nothing was ever watched.
  if (watch_ != 0) events_.Unwatch(watch_);
}

bool WriterWatch::Start(std::string& error) {
  EventLoop::Interest interest;
  interest.read = true;
  // Needs the descriptor that HistoryWriter::Start makes.
  watch_ = events_.Watch(writer_.NotifyFd(), interest, [this](std::uint32_t) { TakeNews(); });
  if (watch_ == 0) {
    error = "cannot watch the history writer: " + events_.Error();
    return false;
  }
  return true;
}

void WriterWatch::TakeNews() {
  WriterNews news = writer_.TakeNews();
  committed_ += news.committed.size();
  not_stored_ += news.not_stored;
  retention_deleted_ += news.retention_deleted;
  // Each later news repeats the failure, so only the first is kept.
  if (records_failure_.empty()) records_failure_ = news.records_failure;
  // News may hold only counts or a failure; observers are never called with an empty list.
  if (news.committed.empty()) return;
  for (const CommitObserver& observer : observers_) observer(news.committed);
}
