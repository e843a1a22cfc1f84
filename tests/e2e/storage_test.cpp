// The host's disk end to end: a records file that fails stops the host with the reason,
// and a database another program holds locked costs history latency, never line timing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history_query.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

// Runs the host against a simulator with a records file and a history in the test's own directory,
// then compares what the host logged, wrote and stored.
class Storage : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // Hides the base class's function of the same name, so that each direct start here has both
  // outputs and the debug log whose "completed in" lines the tests count as rounds. Without
  // "--rounds" in `extra` the host runs on until something stops it.
  std::unique_ptr<ChildProcess> StartHost(const std::string& records,
                                          std::vector<std::string> extra) {
    std::vector<std::string> args = {"--port",      port,
                                     "--data-id",   "300",
                                     "--timeout",   "0.3",
                                     "--records",   records,
                                     "--history",   History(),
                                     "--log-level", "debug"};  // a status line per completed round
    args.insert(args.end(), extra.begin(), extra.end());
    return SimHost::StartHost(args);
  }
};

TEST_F(Storage, ARecordsFileThatCannotBeWrittenStopsTheHostNamingIt) {
  StartSimulator({});
  // A pipe whose reader goes away before the first line: every write to it fails.
  const std::string fifo = dir.File("records.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto host = StartHost(fifo, {});                  // until stopped
  // Without O_NONBLOCK this open waits in turn until the host has the FIFO open for writing, so
  // the close below cannot come before the host's open.
  const int reader = open(fifo.c_str(), O_RDONLY);  // lets the host's open through
  ASSERT_GE(reader, 0);
  close(reader);
  const auto status = host->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the host runs on without its records\n" << HostErrors();
  // An exit status of 1 also shows that the host handled the failed write itself instead of dying
  // of SIGPIPE.
  EXPECT_EQ(*status, 1) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_EQ(CountOf(errors, "records file " + fifo + ": cannot write: Broken pipe"), 1) << errors;
  EXPECT_NE(errors.find("stopped: the records file cannot be written"), std::string::npos)
      << errors;
  EXPECT_GE(ReadHistory(History()).hex.size(), 1u) << "history stays committed";
}

TEST_F(Storage, AHeldLockCostsHistoryLatencyNotRounds) {
  StartSimulator({});
  // Fourteen rounds outlast the lock: after the two awaited below, twelve at 0.25 s take about 3
  // s, against 2.5 s of locking.
  auto host = StartHost(Records(), {"--rounds", "14", "--interval", "0.25"});
  ASSERT_TRUE(WaitUntil([&] { return CountOf(HostErrors(), "completed in") >= 2; }, 20s))
      << HostErrors();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(History().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);  // the host may be committing just now
  // IMMEDIATE takes the write lock at once; a plain BEGIN would hold nothing until its first
  // write, and the host could go on committing.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Counted only once the lock is held, so that rounds finished before it do not pass for rounds
  // under it.
  const int before = CountOf(HostErrors(), "completed in");
  std::this_thread::sleep_for(2500ms);
  const int during = CountOf(HostErrors(), "completed in") - before;
  // Has to come before the wait for the host's end, since the records held back can be committed
  // only after the lock is gone.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_GE(during, 2) << "rounds went on while the database was locked\n" << HostErrors();
  // A host still running after 30 s gives an empty optional, which is unequal to 0 and so fails
  // here too.
  ASSERT_EQ(host->Wait(30s), 0) << HostErrors();
  const auto lines = ReadLines(Records());
  EXPECT_EQ(ReadHistory(History()).hex.size(), lines.size());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("stored"), std::string::npos) << "a lock shorter than the busy limit "
                                                         "delays commits, it fails none: "
                                                      << line;
  }
}

TEST_F(Storage, AStopUnderAHeldLockEndsTheHostWithinASecondAndSaysWhatWasLost) {
  StartSimulator({});
  auto host = StartHost(Records(), {});
  ASSERT_TRUE(WaitUntil([&] { return CountOf(HostErrors(), "completed in") >= 2; }, 20s))
      << HostErrors();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(History().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);  // the host may be committing just now
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const int at_lock = CountOf(HostErrors(), "completed in");
  // Two more rounds completed under the lock give the stop something uncommitted to deal with;
  // stopping straight away might find nothing waiting.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(HostErrors(), "completed in") >= at_lock + 2; }, 20s))
      << "records wait for the lock\n"
      << HostErrors();
  host->Signal(SIGTERM);
  const auto before = std::chrono::steady_clock::now();
  // The lock stays held during this wait, so the host cannot get out by committing after all. The
  // 2 s limit lies above the 1200 ms checked below, so a stop that is slightly late still yields a
  // measured time.
  const auto status = host->Wait(2s);
  const auto took = std::chrono::steady_clock::now() - before;
  // Released before the assertions, because a failing ASSERT returns at once and would leave the
  // database locked and the handle open.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(status.has_value()) << HostErrors();
  EXPECT_LT(took, 1200ms);
  EXPECT_EQ(*status, 1) << "records were not stored\n" << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("were not stored"), std::string::npos) << errors;
  EXPECT_NE(errors.find("database is locked"), std::string::npos) << errors;
  // Whatever the file says of them, no line claims a record the history does not hold.
  const auto history = ReadHistory(History());
  // A line counts as stored unless it says otherwise: five lines with two marked false must match
  // three rows.
  std::size_t stored_lines = 0;
  for (const std::string& line : ReadLines(Records())) {
    if (line.find("\"stored\":false") == std::string::npos) ++stored_lines;
  }
  EXPECT_EQ(stored_lines, history.hex.size());
}

TEST_F(Storage, TheSiteFilesRetentionDeletesOldRowsButNotTheLatest) {
  StartSimulator({});
  auto first = StartHost(Records(), {"--rounds", "3"});
  ASSERT_EQ(first->Wait(20s), 0) << HostErrors();
  {
    // The first two readings as if taken in 1970.
    sqlite3* db = nullptr;
    // With the first host gone, rows 1 to 3 are on disk. Rows 1 and 2 move to 1000 s after the
    // epoch, far beyond a one-day limit, while row 3 keeps its fresh time.
    ASSERT_EQ(sqlite3_open(History().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE records SET unix_time = 1000 WHERE id <= 2", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host reads it.
  std::ofstream(dir.File("site.json"))
      << R"({"devices": [{"name": "d", "port": ")" << port
      << R"(", "data_id": 300}], "history": {"keep_days": 1, "commit_window": 0}})";
  ASSERT_EQ(RunHost({"--site", dir.File("site.json"), "--history", History(), "--rounds", "3",
                     "--interval", "0.3"},
                    "host", 20s),
            0)
      << HostErrors();
  EXPECT_EQ(ReadHistory(History()).hex.size(), 4u)
      << "rows 1 and 2 deleted, row 3 and the three new ones kept\n"
      << HostErrors();
}

}  // namespace
