// The history writer: records committed together within the window, lines only after
// their commit, what failed said so, a stop that ends in time under a held lock.

#include "history_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// For stops that are to finish: a bound only a hung writer reaches (a loaded machine can
// take a second over a commit).
constexpr auto kFinishes = 10000ms;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty vector, since the first getline fails, so a test
// that needs lines has to assert their count before indexing into them.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a record whose fields all follow from `n`, so a row or line can be traced back to its
// record: n = 2 gives time 13:45:12, unix_time 1797601512 and bytes 02 01.
QueuedRecord Record(int n, bool cache = false) {
  QueuedRecord r;
  // The seconds start at 10 so that they have two digits without padding; `n` up to 49 keeps them
  // below 60.
  r.time = "2026-12-18T13:45:" + std::to_string(10 + n);
  r.unix_time = 1797601510 + n;
  r.data_id = 300;
  r.record_id = 5112;
  r.bytes = {static_cast<unsigned char>(n), 0x01};
  r.cache = cache;
  return r;
}

// Another program's connection that holds the database's write lock while it lives.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. A constructor cannot return the failure, so it is kept for the test to assert through
    // Held().
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldLock() { Release(); }
  // May be called early by a test and again by the destructor: the null pointer makes the second
  // call do nothing. The rollback leaves the database as it was, so the lock adds nothing to the
  // row counts.
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // Tells whether the lock was obtained at construction; Release() does not change it.
  bool Held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class WriterTest : public ::testing::Test {
 protected:
  // Builds the writer but does not start it, so a test can first take the lock, close a pipe's
  // reader or set up notices. With no `lines_path` the writer gets a null log and keeps no records
  // file.
  void Make(HistoryWriterOptions options, const std::string& lines_path = "") {
    ASSERT_TRUE(dir.Ok());
    std::string error;
    auto store = HistoryStore::Open(db_path, error);
    ASSERT_NE(store, nullptr) << error;
    std::unique_ptr<RecordsLog> log;
    if (!lines_path.empty()) {
      log = std::make_unique<RecordsLog>();
      ASSERT_TRUE(log->Open(lines_path, error)) << error;
    }
    writer = std::make_unique<HistoryWriter>(std::move(store), std::move(log), options,
                                             [this](const std::string& m) {
                                               // Shares its mutex with AllReports(), so a report
                                               // coming from another thread cannot change the
                                               // vector while the test reads it.
                                               std::lock_guard<std::mutex> lock(mutex);
                                               reports.push_back(m);
                                             });
  }
  // Counts through a connection of its own, which sees only committed rows; rows in the writer's
  // open transaction would not show. A query that fails counts as 0.
  size_t Rows() {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr);
    const size_t n =
        sqlite3_step(s) == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int(s, 0)) : 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }
  std::string AllReports() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& r : reports) all += r + "\n";
    return all;
  }
  // News gathered until `done` says so or `limit` passes.
  WriterNews NewsUntil(const std::function<bool(const WriterNews&)>& done,
                       std::chrono::milliseconds limit) {
    // Each TakeNews() brings only what is new, so the parts are added up here and `done` judges
    // the total: ten rows may arrive as four and then six. On a timeout the partial total is
    // returned, and callers assert on it. `retention_deleted` is not gathered.
    WriterNews all;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      WriterNews n = writer->TakeNews();
      all.committed.insert(all.committed.end(), n.committed.begin(), n.committed.end());
      all.commits += n.commits;
      all.not_stored += n.not_stored;
      // Kept from whichever round brought it; later news without a failure must not blank it.
      if (!n.records_failure.empty()) all.records_failure = n.records_failure;
      if (done(all)) break;
      std::this_thread::sleep_for(5ms);
    }
    return all;
  }

  // Must stay above the two paths, whose initialisers call it: members are initialised in the
  // order they are declared.
  TempDir dir;
  std::string db_path = dir.File("history.db");
  std::string records_path = dir.File("records.jsonl");
  std::unique_ptr<HistoryWriter> writer;
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST_F(WriterTest, RecordsWithinAWindowAreCommittedTogetherAndThenWritten) {
  HistoryWriterOptions options;
  // Ten records 20 ms apart take about 200 ms, which leaves some 400 ms of the window for a slow
  // machine before a second commit would be needed.
  options.commit_window = 600ms;
  Make(options, records_path);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(writer->Store(Record(n, true)));
    // Queued right after the fifth record, so it belongs at index 5 of the file, behind the
    // records at 0 to 4.
    if (n == 4) writer->WriteLine("{\"control\":320}");
    std::this_thread::sleep_for(20ms);  // a record every 20 ms, all within the window
  }
  const WriterNews news =
      NewsUntil([](const WriterNews& n) { return n.committed.size() == 10; }, 3000ms);
  ASSERT_EQ(news.committed.size(), 10u);
  EXPECT_EQ(news.commits, 1u) << "one commit for the window";
  for (size_t i = 1; i < news.committed.size(); ++i) {
    EXPECT_LT(news.committed[i - 1].id, news.committed[i].id);
  }
  // Read as soon as the news is in, without a stop, so this also requires the lines to be in the
  // file before the commit is announced. Ten records and one control line make 11.
  const auto lines = ReadLines(records_path);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[5], "{\"control\":320}") << "lines keep the order they were queued in";
  EXPECT_NE(lines[0].find("\"time\":\"2026-12-18T13:45:10\""), std::string::npos) << lines[0];
  // A committed record's line has no "stored" key at all; the key appears, as false, on records
  // whose commit failed.
  EXPECT_EQ(lines[0].find("stored"), std::string::npos) << lines[0];
  EXPECT_EQ(Rows(), 10u);
  EXPECT_EQ(writer->Stop(kFinishes).not_committed, 0u);
}

// The uplink sends committed rows from the news without reading them back: each carries
// its record's contents and the id the history gave it; a record kept only in the cache
// has no row.
TEST_F(WriterTest, CommittedRowsCarryTheirRecordsAsStored) {
  HistoryWriterOptions options;
  options.commit_window = 300ms;
  Make(options, records_path);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  for (int n = 0; n < 4; ++n) {
    // The cache flag is set on n = 2, which goes to the history as well: being cached must not
    // cost a record its row.
    QueuedRecord r = Record(n, n == 2);
    r.history = n != 1;  // the second only refreshes the cache
    ASSERT_TRUE(writer->Store(std::move(r)));
  }
  const WriterNews news =
      NewsUntil([](const WriterNews& n) { return n.committed.size() == 3; }, 3000ms);
  ASSERT_EQ(news.committed.size(), 3u);
  struct Expected {
    int64_t id;
    const char* time;
    int64_t unix_time;
    std::vector<unsigned char> bytes;
  };
  // Made from n = 0, 2 and 3. The ids still run 1, 2, 3, so the record kept out of the history
  // uses up no id.
  const Expected expected[] = {{1, "2026-12-18T13:45:10", 1797601510, {0x00, 0x01}},
                               {2, "2026-12-18T13:45:12", 1797601512, {0x02, 0x01}},
                               {3, "2026-12-18T13:45:13", 1797601513, {0x03, 0x01}}};
  for (size_t i = 0; i < 3; ++i) {
    const CommittedRow& row = news.committed[i];
    EXPECT_EQ(row.id, expected[i].id) << i;
    EXPECT_EQ(row.data_id, 300u) << i;
    EXPECT_EQ(row.record_id, 5112) << i;
    EXPECT_EQ(row.time, expected[i].time) << i;
    EXPECT_EQ(row.unix_time, expected[i].unix_time) << i;
    EXPECT_EQ(row.bytes, expected[i].bytes) << i;
  }
  EXPECT_EQ(Rows(), 3u);
  // The records file still has every stored record's line, with its time and bytes.
  const auto lines = ReadLines(records_path);
  // Four records were queued but only three have lines: the one without a history row leaves none.
  // Index 1 is therefore n = 2, with bytes 02 01.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"hex\":\"0201\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"time\":\"2026-12-18T13:45:12\""), std::string::npos) << lines[1];
  EXPECT_EQ(writer->Stop(kFinishes).not_committed, 0u);
}

TEST_F(WriterTest, AFailedCommitIsNeverWrittenAsStored) {
  HistoryWriterOptions options;
  options.commit_window = 0ms;
  options.busy_limit = 200ms;
  Make(options, records_path);
  // Taken after Make(), so that opening the store does not itself run into the lock.
  HeldLock lock(db_path);
  ASSERT_TRUE(lock.Held());
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  const auto before = Clock::now();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(writer->Store(Record(n)));
  // The bound is half the busy limit of 200 ms, so a Store() that waited for the locked database
  // would exceed it.
  EXPECT_LT(Clock::now() - before, 100ms) << "queueing never waits for the disk";
  // Even if each record failed in a commit of its own, three waits of 200 ms come to 600 ms, well
  // inside the limit.
  const WriterNews news = NewsUntil([](const WriterNews& n) { return n.not_stored == 3; }, 5000ms);
  EXPECT_EQ(news.not_stored, 3u);
  EXPECT_TRUE(news.committed.empty());
  lock.Release();
  writer->Stop(kFinishes);
  // The lock was released before the stop, so zero rows shows that records reported as not stored
  // are not tried again later.
  EXPECT_EQ(Rows(), 0u);
  const auto lines = ReadLines(records_path);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"stored\":false"), std::string::npos) << line;
    EXPECT_NE(line.find("\"not_stored\":\"history " + db_path), std::string::npos) << line;
    EXPECT_NE(line.find("database is locked"), std::string::npos) << line;
  }
  EXPECT_NE(AllReports().find("not stored (their lines say \"stored\": false)"), std::string::npos)
      << AllReports();
}

TEST_F(WriterTest, AStopUnderAHeldLockEndsInTimeAndSaysWhatWasNotStored) {
  HistoryWriterOptions options;
  options.commit_window = 250ms;
  Make(options, records_path);  // the default busy limit, 5 s, is longer than the stop
  HeldLock lock(db_path);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(writer->Store(Record(n)));
  // The commit is due at about 250 ms, so the stop arrives some 150 ms into its wait for the lock.
  std::this_thread::sleep_for(400ms);  // into the commit, which waits for the lock
  const auto before = Clock::now();
  // Nearly 5 s of the busy wait would remain here, so the stop can only end in time by cutting
  // that wait short. The 900 ms bound below allows 400 ms beyond the limit given.
  const WriterStopOutcome outcome = writer->Stop(500ms);
  EXPECT_LT(Clock::now() - before, 900ms);
  EXPECT_TRUE(outcome.finished);
  const WriterNews news = writer->TakeNews();
  // A record may be counted as failed by its commit or as left over by the stop, depending on
  // timing. The sum must be 5 either way: none lost, none counted twice.
  EXPECT_EQ(news.not_stored + outcome.not_committed, 5u);
  lock.Release();
  EXPECT_EQ(Rows(), 0u);
  // The number of lines is not asserted, only that no line written passes its record off as
  // stored.
  for (const std::string& line : ReadLines(records_path)) {
    EXPECT_NE(line.find("\"stored\":false"), std::string::npos) << line;
  }
}

TEST_F(WriterTest, AStopCommitsEverythingQueued) {
  HistoryWriterOptions options;
  options.commit_window = 10000ms;  // longer than the test: only the stop commits
  Make(options, records_path);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(writer->Store(Record(n)));
  const auto before = Clock::now();
  const WriterStopOutcome outcome = writer->Stop(800ms);
  EXPECT_LT(Clock::now() - before, 900ms);
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.not_committed, 0u);
  EXPECT_EQ(Rows(), 20u);
  EXPECT_EQ(ReadLines(records_path).size(), 20u);
  EXPECT_FALSE(writer->Store(Record(99))) << "nothing is taken after the stop";
}

TEST_F(WriterTest, ARecordsFileThatFailsIsNamedOnceAndHistoryStaysCommitted) {
  HistoryWriterOptions options;
  options.commit_window = 0ms;
  // A pipe whose reader has gone: every write to it fails.
  const std::string fifo = dir.File("records.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO needs a reader before its writing end can be opened without blocking or failing.
  // O_NONBLOCK lets this open return although there is no writer yet.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Make(options, fifo);
  // Closed after the log has opened the pipe and before the writer starts, so the very first line
  // meets a pipe without a reader.
  close(reader);
  // By default SIGPIPE would end the whole test program; ignored, the write fails with EPIPE,
  // whose text is the "Broken pipe" expected below. The old handler is put back for the tests that
  // follow.
  const auto old_pipe = signal(SIGPIPE, SIG_IGN);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  ASSERT_TRUE(writer->Store(Record(1)));
  const WriterNews news =
      NewsUntil([](const WriterNews& n) { return !n.records_failure.empty(); }, 3000ms);
  EXPECT_EQ(news.records_failure, "records file " + fifo + ": cannot write: Broken pipe");
  EXPECT_EQ(news.committed.size(), 1u) << "the commit came first";
  EXPECT_FALSE(writer->WriteLine("{}")) << "no more lines are taken";
  writer->Stop(kFinishes);
  signal(SIGPIPE, old_pipe);
  EXPECT_EQ(Rows(), 1u);
  const std::string all = AllReports();
  // A second report would put the path at two places, and the first and last positions would
  // differ.
  EXPECT_EQ(all.find(fifo), all.rfind(fifo)) << "reported once\n" << all;
}

// Whether its descriptor is readable now.
bool Readable(int fd) {
  // A timeout of 0 makes poll() answer at once. Errors and a bare hang-up count as not readable,
  // since POLLIN itself must be set.
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Told not to notify each commit, the writer's descriptor stays quiet through commits,
// whose news waits for the loop to look; a records file that fails still wakes the loop.
TEST_F(WriterTest, WithoutANoticePerCommitOnlyAFailedRecordsFileNotifies) {
  HistoryWriterOptions options;
  options.commit_window = 0ms;
  const std::string fifo = dir.File("records.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Make(options, fifo);
  // Set before Start(), so that not even the first commit can notify.
  writer->NotifyEachCommit(false);
  const auto old_pipe = signal(SIGPIPE, SIG_IGN);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writer->Store(Record(n)));
  WriterNews news;
  const auto deadline = Clock::now() + 3000ms;
  while (news.committed.size() < 3 && Clock::now() < deadline) {
    // Checked before the news is taken, while a commit's news may still be waiting to be fetched.
    EXPECT_FALSE(Readable(writer->NotifyFd())) << "a commit notified";
    const WriterNews n = writer->TakeNews();
    news.committed.insert(news.committed.end(), n.committed.begin(), n.committed.end());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(news.committed.size(), 3u) << "the news is there when looked for";
  // Until now the open reader let the lines go into the pipe, so the first three records could not
  // raise a failure notice.
  close(reader);  // the records file fails at its next line
  ASSERT_TRUE(writer->Store(Record(4)));
  const auto limit = Clock::now() + 3000ms;
  while (!Readable(writer->NotifyFd()) && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Readable(writer->NotifyFd())) << "the failure notified";
  EXPECT_EQ(writer->TakeNews().records_failure,
            "records file " + fifo + ": cannot write: Broken pipe");
  writer->Stop(kFinishes);
  signal(SIGPIPE, old_pipe);
}

TEST_F(WriterTest, RetentionRunsBetweenCommits) {
  {
    // The block closes this store before Make() opens the same database for the writer. Its rows
    // have unix times 1000 to 1004, in 1970, far beyond the 30 days kept.
    std::string error;
    auto store = HistoryStore::Open(db_path, error);
    ASSERT_NE(store, nullptr) << error;
    const unsigned char bytes[] = {1};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(store->Append("old", 1000 + i, 300, 5112, bytes, 1, error)) << error;
    }
  }
  HistoryWriterOptions options;
  options.commit_window = 0ms;
  options.retention.keep_days = 30;
  Make(options);
  std::string error;
  ASSERT_TRUE(writer->Start(error)) << error;
  QueuedRecord fresh = Record(1);
  // Record()'s fixed time would itself fall out of the 30 days once the clock is far enough past
  // it, and the row would be deleted with the old ones.
  fresh.unix_time = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(writer->Store(fresh));
  WriterNews all;
  const auto deadline = Clock::now() + 3000ms;
  while (all.retention_deleted < 5 && Clock::now() < deadline) {
    const WriterNews n = writer->TakeNews();
    // Added up because the deletions may be spread over several rounds of news.
    all.retention_deleted += n.retention_deleted;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(all.retention_deleted, 5u);
  writer->Stop(kFinishes);
  EXPECT_EQ(Rows(), 1u);
}

TEST_F(WriterTest, AFullQueueRefusesRecordsAndCountsThem) {
  HistoryWriterOptions options;
  // The writer is not started, so nothing drains the queue and the third record is sure to find it
  // full.
  options.queue_limit = 2;
  Make(options);
  EXPECT_TRUE(writer->Store(Record(1)));
  EXPECT_TRUE(writer->Store(Record(2)));
  EXPECT_FALSE(writer->Store(Record(3)));
  EXPECT_EQ(writer->Dropped(), 1u);
  EXPECT_TRUE(writer->WriteLine("{}")) << "lines are not records";
  // Stopping a writer that was never started still commits what it had accepted: the two queued
  // records become rows, the refused third does not.
  writer->Stop(kFinishes);
  EXPECT_EQ(Rows(), 2u);
}

}  // namespace
