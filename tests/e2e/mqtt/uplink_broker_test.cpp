// The uplink against a real mosquitto broker, driven by a small poll loop of the
// test's own: records forwarded from a history, the cursor, login and certificate
// failures, remote control with its allow-list and audit trail.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "history.h"
#include "history_query.h"
#include "history_retention.h"
#include "json_text.h"
#include "log.h"
#include "temp_dir.h"
#include "test_broker.h"
#include "uplink.h"
#include "uplink_store.h"

namespace {

using namespace std::chrono_literals;

// Runs the uplink's descriptors and timers the way the host's loop does; without
// `take_payloads` the payloads its thread prepares are left waiting.
void Drive(Uplink& uplink, std::chrono::milliseconds how_long, bool take_payloads = true) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
    // Tick does the work that is due and returns when it next wants to be called, which sets the
    // poll timeout below.
    const auto next = uplink.Tick(std::chrono::steady_clock::now());
    // poll skips an entry whose descriptor is negative, which is how `take_payloads` false leaves
    // the worker's payloads unread. POLLOUT is asked for just while the uplink has something to
    // write, because an idle socket is nearly always writable and would turn this loop into a busy
    // one.
    pollfd fds[3] = {
        {take_payloads ? uplink.WorkerFd() : -1, POLLIN, 0},
        {uplink.StarterFd(), POLLIN, 0},
        {uplink.Socket(), static_cast<short>(POLLIN | (uplink.WantsWrite() ? POLLOUT : 0)), 0}};
    // A time already past gives 0 and a distant one is cut to 50 ms, so the loop looks at its own
    // end time often enough: a timer due in 300 ms polls for 50 and comes round again.
    const auto wait = std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                next - std::chrono::steady_clock::now())
                                                .count(),
                                            0, 50);
    if (poll(fds, fds[2].fd >= 0 ? 3 : 2, static_cast<int>(wait)) <= 0) continue;
    if (fds[0].revents & POLLIN) uplink.OnWorkerReady();
    if (fds[1].revents & POLLIN) uplink.OnStarterDone();
    // The handlers above may have closed the connection or opened another. The poll result belongs
    // to the descriptor that was polled, so it is used just while the uplink still has that one.
    if (fds[2].fd >= 0 && uplink.Socket() == fds[2].fd) {
      if (fds[2].revents & POLLOUT) uplink.OnWritable();
      // OnWritable can lose the connection too, hence the second look at the socket. Errors and
      // hang-ups are passed to the reading side together with data.
      if (uplink.Socket() >= 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP))) {
        uplink.OnReadable();
      }
    }
  }
}

// Looks at `pred` after each 20 ms slice of driving, on the test's own thread. Even a condition
// that already holds costs one slice, and a false result means that the limit passed.
template <typename Pred>
bool DriveUntil(Uplink& uplink, Pred pred, std::chrono::milliseconds limit,
                bool take_payloads = true) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Drive(uplink, 20ms, take_payloads);
    if (pred()) return true;
  }
  return false;
}

// Gives each test a folder for its history database and broker files, and helpers that fill the
// history, build an uplink on it and read the outcome back. Uplinks and brokers are locals of the
// test bodies, so they are gone before the fixture members that the report callback uses.
class UplinkWithBroker : public ::testing::Test {
 protected:
  // Record times are formatted in the local zone: UTC here, so the texts are known.
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Appends rows for 300 and 301 in turn until each has its number, so the row ids follow from the
  // arguments. For example, (2, 1) gives 300 rows 1 and 3 and gives 301 row 2. With (0, 0) no row
  // is added, but opening the store still creates the database the uplink needs.
  void MakeHistory(int rows_300, int rows_301) {
    std::string error;
    auto history = HistoryStore::Open(History(), error);
    ASSERT_TRUE(history) << error;
    for (int i = 0; i < std::max(rows_300, rows_301); ++i) {
      const unsigned char a[2] = {0x30, static_cast<unsigned char>(i)};
      const unsigned char b[2] = {0x31, static_cast<unsigned char>(i)};
      if (i < rows_300) {
        ASSERT_TRUE(history->Append("2026-12-18T10:00:00", 1797588000, 300, 5112, a, 2, error));
      }
      if (i < rows_301) {
        ASSERT_TRUE(history->Append("2026-12-18T10:00:01", 1797588001, 301, 5112, b, 2, error));
      }
    }
  }
  std::string History() const { return dir.File("history.db"); }
  // The pump's history bytes for the `n`th row of CommitPump: its number, so that a
  // payload tells which row it came from.
  static std::vector<unsigned char> PumpBytes(int n) {
    // The number is stored low byte first after 0x31: 2112 is 0x0840 and gives 31 40 08. Two bytes
    // tell rows apart up to 65535.
    return {0x31, static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>(n >> 8)};
  }
  // Built here by hand, so the expected text does not come from the code under test. Row 6 gives
  // "310600".
  static std::string PumpHex(int n) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : PumpBytes(n)) {
      hex += digits[b >> 4];
      hex += digits[b & 0x0F];
    }
    return hex;
  }
  // Commits rows `first` .. `first + count - 1` of the pump in one transaction, as the
  // history writer does, and returns them as it hands them over.
  std::vector<CommittedRow> CommitPump(int first, int count) {
    std::vector<CommittedRow> rows;
    std::string error;
    auto history = HistoryStore::Open(History(), error);
    EXPECT_TRUE(history) << error;
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // with EXPECT and the rows so far are returned.
    if (!history || !history->Begin(error)) return rows;
    for (int n = first; n < first + count; ++n) {
      const std::vector<unsigned char> b = PumpBytes(n);
      EXPECT_TRUE(
          history->Append("2026-12-18T11:00:00", 1797591600, 301, 5112, b.data(), b.size(), error))
          << error;
      // The row carries the id the database assigned, while its bytes carry `n`. The two agree
      // just when `first` is the next free id, so callers pass a number that continues the rows
      // already there.
      rows.push_back({history->LastAppendedId(), 301, 5112, 1797591600, "2026-12-18T11:00:00", b});
    }
    EXPECT_TRUE(history->Commit(error)) << error;
    return rows;
  }

  // Host, port and TLS come from the broker's own URL, and the client id is the "c1" in the topics
  // the tests subscribe to. At a backlog rate of 200 the 50 rows of the first test need about a
  // quarter of a second; tests that need a slow backlog lower the rate.
  MqttSettings Settings(const TestBroker& broker) {
    MqttSettings s;
    std::string error;
    EXPECT_TRUE(ParseMqttUrl(broker.Url(), s, error)) << error;
    s.client_id = "c1";
    s.keepalive_s = 5;
    s.backlog_rate = 200;
    EXPECT_TRUE(CompleteMqttSettings(s, error)) << error;
    return s;
  }
  // Both devices share one history and are told apart by data id, 300 for the boiler and 301 for
  // the pump. `allowed` goes to the boiler alone, so the pump made here has remote control off.
  std::unique_ptr<Uplink> MakeUplink(const MqttSettings& s, const std::string& password = "",
                                     RemoteAllowList allowed = {}) {
    std::vector<Uplink::Device> devices = {{"boiler", 300, allowed, nullptr},
                                           {"pump", 301, {}, nullptr}};
    auto uplink =
        std::make_unique<Uplink>(s, password, History(), devices, [this](const std::string& m) {
          std::lock_guard<std::mutex> lock(report_mutex);
          reports += m + "\n";
          // Called with report_mutex held, so a hook must not call Reports(): that would lock the
          // same mutex again on the same thread.
          if (on_report) on_report(m);
        });
    std::string error;
    EXPECT_TRUE(uplink->Start(error)) << error;
    return uplink;
  }
  std::string Reports() {
    std::lock_guard<std::mutex> lock(report_mutex);
    return reports;
  }

  // Keeps the order of arrival and any duplicates, so comparing the result with an expected list
  // checks order and repetition as well as content.
  static std::vector<std::int64_t> RecordIds(const std::vector<Received>& messages,
                                             const std::string& topic) {
    std::vector<std::int64_t> ids;
    for (const Received& m : messages) {
      if (m.topic == topic) ids.push_back(ParseJson(m.payload)["record_id"].asInt64());
    }
    return ids;
  }

  // QueryText ends each row with ";", which is cut off here. An empty result is returned as it is,
  // because size() - 1 would wrap round.
  std::string HistoryId() const {
    const std::string row = QueryText(History(), "SELECT history_id FROM history_identity");
    return row.empty() ? row : row.substr(0, row.size() - 1);
  }

  TempDir dir;
  std::mutex report_mutex;
  std::string reports;
  std::function<void(const std::string&)> on_report;  ///< sees each report as it is made
};

TEST_F(UplinkWithBroker, BacklogGoesOutInRowOrderAndTheCursorFollowsTheAcknowledgements) {
  MakeHistory(30, 20);  // rows alternate: 300 at odd rows up to 39, then 300 only
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  auto uplink = MakeUplink(Settings(broker));
  // The uplink has no loop of its own in these tests, so the predicate drives it for 20 ms before
  // each look at the messages. A predicate that just waited would never see it send.
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return RecordIds(m, "qrx/c1/boiler/record").size() >= 30 &&
               RecordIds(m, "qrx/c1/pump/record").size() >= 20;
      },
      20s))
      << Reports();
  // A message can reach the subscriber before its acknowledgement is back at the uplink, so the
  // cursor is waited for separately.
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 50; }, 5s));
  const auto messages = sub.Messages();
  std::vector<std::int64_t> boiler, pump;
  // Rebuilds the order MakeHistory used: rows 1 to 40 alternate, odd for the boiler and even for
  // the pump, and rows 41 to 50 are the boiler's. That makes 20 + 10 = 30 and 20.
  for (int row = 1; row <= 50; ++row) {
    (row <= 40 ? (row % 2 == 1 ? boiler : pump) : boiler).push_back(row);
  }
  EXPECT_EQ(RecordIds(messages, "qrx/c1/boiler/record"), boiler);
  EXPECT_EQ(RecordIds(messages, "qrx/c1/pump/record"), pump);
  const std::string history_id = HistoryId();
  ASSERT_EQ(history_id.size(), 36u);
  for (const Received& m : messages) {
    if (m.topic == "qrx/c1/boiler/record" || m.topic == "qrx/c1/pump/record") {
      EXPECT_EQ(ParseJson(m.payload)["history_id"].asString(), history_id) << m.payload;
    }
    if (m.topic != "qrx/c1/pump/record") continue;
    const Json::Value v = ParseJson(m.payload);
    // These rows were in the history before the uplink connected, which is what marks them as
    // replayed.
    EXPECT_TRUE(v["replayed"].asBool());
    EXPECT_EQ(v["data_id"].asUInt(), 301u);
    EXPECT_EQ(v["hex"].asString().substr(0, 2), "31");
    EXPECT_EQ(v["time"].asString(), "2026-12-18T10:00:01+00:00");
  }
  uplink->Stop();
  // Read from the database after Stop, so it checks what the next run will start from and not the
  // value in memory.
  EXPECT_EQ(QueryText(History(), "SELECT forwarded_through FROM uplink_cursor"), "50;");
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& m) {
        return !m.empty() && m.back().topic == "qrx/c1/status" && m.back().payload == "offline";
      },
      5s));

  // A second run sends nothing again: everything is forwarded.
  TestSubscriber again;
  ASSERT_TRUE(again.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  auto second = MakeUplink(Settings(broker));
  // There is no event to wait for when nothing should arrive, so the second run is simply given
  // 1.5 seconds, far more than the 50 rows would take at 200 a second. The subscription covers
  // records alone, since status messages are still expected.
  Drive(*second, 1500ms);
  EXPECT_TRUE(again.Messages().empty());
}

TEST_F(UplinkWithBroker, RecordsCommittedWhileConnectedGoOutLiveBesideABacklog) {
  MakeHistory(300, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  MqttSettings s = Settings(broker);
  s.backlog_rate = 20;  // the backlog takes 15 s at this rate
  auto uplink = MakeUplink(s);
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->Connected(); }, 5s))
      << Reports();
  // Lets the backlog begin first, so the new row really has something to overtake.
  Drive(*uplink, 300ms);
  {
    std::string e;
    auto history = HistoryStore::Open(History(), e);
    const unsigned char b[2] = {0x31, 0x99};
    ASSERT_TRUE(history->Append("2026-12-18T11:00:00", 1797591600, 301, 5112, b, 2, e)) << e;
  }
  // Called without rows: the uplink learns just that something was committed and has to read row
  // 301 from the history itself.
  uplink->NoteCommitted();
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return !RecordIds(m, "qrx/c1/pump/record").empty();
      },
      3s));
  const auto messages = sub.Messages();
  const auto backlog_sent = RecordIds(messages, "qrx/c1/boiler/record");
  // At 20 rows a second, the 300 ms above and the 3 second limit leave room for roughly 66 backlog
  // rows, so 200 is a generous bound.
  EXPECT_LT(backlog_sent.size(), 200u);  // the new record did not wait for the backlog
  Json::Value live;
  for (const Received& m : messages) {
    if (m.topic == "qrx/c1/pump/record") live = ParseJson(m.payload);
  }
  EXPECT_EQ(live["record_id"].asInt64(), 301);
  EXPECT_FALSE(live["replayed"].asBool());
  // The live row may slip in between, but the backlog itself must run 1, 2, 3 and so on without a
  // gap.
  for (std::size_t i = 0; i < backlog_sent.size(); ++i) {
    EXPECT_EQ(backlog_sent[i], static_cast<std::int64_t>(i + 1));
  }
  uplink->Stop();
  // The cursor stops below the first row not acknowledged; the live row is kept above it.
  const std::string cursor = QueryText(History(), "SELECT forwarded_through FROM uplink_cursor");
  EXPECT_LT(std::stoll(cursor), 300);
  EXPECT_EQ(QueryText(History(), "SELECT record_row FROM uplink_acked"), "301;");

  // The next run sends the rest of the backlog, but not the row acknowledged already.
  s.backlog_rate = 1000;
  auto next = MakeUplink(s);
  // Once row 300 is acknowledged the cursor can step over row 301, which the first run stored as
  // acknowledged, and so it reaches 301 without sending that row.
  ASSERT_TRUE(DriveUntil(
      *next, [&] { return next->ForwardedThrough() == 301; }, 10s))
      << Reports();
  // Time for a wrongly repeated row 301 to arrive before the list is compared.
  Drive(*next, 200ms);
  EXPECT_EQ(RecordIds(sub.Messages(), "qrx/c1/pump/record"), (std::vector<std::int64_t>{301}));
  // An entry in uplink_acked matters just while it lies above the cursor, so none may be left once
  // the cursor has passed it.
  EXPECT_EQ(QueryText(History(), "SELECT count(*) FROM uplink_acked"), "0;");
}

// Rows committed while connected come with their commit: sent as they were stored, in
// order, the cursor following, and the history never read for them.
TEST_F(UplinkWithBroker, RowsHandedOverAtTheirCommitGoOutWithoutAReadOfTheHistory) {
  MakeHistory(5, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  auto uplink = MakeUplink(Settings(broker));
  // The five stored rows go out first, so what follows is purely live traffic.
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return RecordIds(m, "qrx/c1/boiler/record").size() >= 5;
      },
      10s))
      << Reports();
  // The ids continue after the five boiler rows: 6 to 15, 16 to 25 and 26 to 35, three commits of
  // ten rows each.
  for (int commit = 0; commit < 3; ++commit) uplink->NoteCommitted(CommitPump(6 + 10 * commit, 10));
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return RecordIds(m, "qrx/c1/pump/record").size() >= 30;
      },
      10s))
      << Reports();
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 35; }, 5s));
  std::vector<std::int64_t> rows;
  for (int n = 6; n <= 35; ++n) rows.push_back(n);
  const auto messages = sub.Messages();
  EXPECT_EQ(RecordIds(messages, "qrx/c1/pump/record"), rows);
  for (const Received& m : messages) {
    if (m.topic != "qrx/c1/pump/record") continue;
    const Json::Value v = ParseJson(m.payload);
    const int n = static_cast<int>(v["record_id"].asInt64());
    // The bytes encode the row number, so this catches a payload that was paired with another
    // row's id.
    EXPECT_EQ(v["hex"].asString(), PumpHex(n)) << m.payload;
    EXPECT_EQ(v["data_id"].asUInt(), 301u) << m.payload;
    EXPECT_EQ(v["time"].asString(), "2026-12-18T11:00:00+00:00") << m.payload;
    EXPECT_FALSE(v["replayed"].asBool()) << m.payload;
  }
  // LiveReads counts the times live rows were read from the history. Zero shows that all 30 came
  // from what NoteCommitted was given.
  EXPECT_EQ(uplink->LiveReads(), 0u);
  uplink->Stop();
  EXPECT_EQ(QueryText(History(), "SELECT forwarded_through FROM uplink_cursor"), "35;");
}

// More rows at once than the hand-over keeps: the live rows are read from the history
// until it is caught up with, then handed over again; every row goes out, each once
// (twice only if a reconnection sent again what the broker had not acknowledged).
TEST_F(UplinkWithBroker, RowsBeyondTheHandOverBoundAreReadFromTheHistoryNoneLostNoneTwice) {
  MakeHistory(1, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  auto uplink = MakeUplink(Settings(broker));
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return !RecordIds(m, "qrx/c1/boiler/record").empty();
      },
      10s))
      << Reports();
  // The three commits cover rows 2 to 11, 12 to 2111 and 2112 to 2121, which makes the 2120 pump
  // rows waited for below. The uplink is not driven between them, so they pile up.
  uplink->NoteCommitted(CommitPump(2, 10));
  uplink->NoteCommitted(CommitPump(12, 2100));  // beyond what the hand-over keeps
  uplink->NoteCommitted(CommitPump(2112, 10));  // while the history is being read
  const auto pump_received = [&](std::size_t count) {
    return sub.WaitFor(
        [&](const std::vector<Received>& m) {
          Drive(*uplink, 20ms);
          return RecordIds(m, "qrx/c1/pump/record").size() >= count;
        },
        30s);
  };
  ASSERT_TRUE(pump_received(2120)) << Reports();
  // Kept for comparison: the count must be above zero after the overflow and must not grow with
  // the next, small commit.
  const std::uint64_t reads = uplink->LiveReads();
  EXPECT_GT(reads, 0u);
  // Caught up with the history: the next commit's rows come with it again.
  uplink->NoteCommitted(CommitPump(2122, 5));
  ASSERT_TRUE(pump_received(2125)) << Reports();
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 2126; }, 10s));
  // The same number as before means that rows 2122 to 2126 were taken from the hand-over and not
  // read back.
  EXPECT_EQ(uplink->LiveReads(), reads);
  Drive(*uplink, 200ms);  // anything sent twice arrives
  std::vector<std::int64_t> expected;
  for (int n = 2; n <= 2126; ++n) expected.push_back(n);
  const auto sent = RecordIds(sub.Messages(), "qrx/c1/pump/record");
  // A first attempt that is still running means there was no reconnection, so each row must have
  // arrived once and in order. After a reconnection QoS 1 allows repeats, so the lists are
  // compared as sets, which still shows a lost row.
  if (uplink->Attempt() == 1) {
    EXPECT_EQ(sent, expected);
  } else {  // a reconnection under load: what went again is the only difference
    EXPECT_EQ(std::set<std::int64_t>(sent.begin(), sent.end()),
              std::set<std::int64_t>(expected.begin(), expected.end()));
  }
  uplink->Stop();
  EXPECT_EQ(QueryText(History(), "SELECT forwarded_through FROM uplink_cursor"), "2126;");
}

TEST_F(UplinkWithBroker, RowsDeletedBeforeTheyWentOutAreCountedOnceLoggedAndReported) {
  MakeHistory(10, 0);
  // As retention does when the size bound forces it.
  ASSERT_TRUE(EditHistory(History(), "DELETE FROM records WHERE id IN (3, 4, 5)"));
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  auto uplink = MakeUplink(Settings(broker));
  // The cursor reaches 10 although rows 3 to 5 can never be acknowledged: a gap left by deleted
  // rows must not hold it back.
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 10; }, 10s))
      << Reports();
  // Each later status replaces the value of the one before, so the result is the newest count, or
  // 0 while no status has arrived.
  const auto status_lost = [](const std::vector<Received>& m) {
    std::uint64_t n = 0;
    for (const Received& r : m) {
      if (r.topic == "qrx/c1/boiler/status")
        n = ParseJson(r.payload)["unforwarded_deleted"].asUInt64();
    }
    return n;
  };
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return status_lost(m) == 3;
      },
      5s))
      << Reports();
  EXPECT_EQ(RecordIds(sub.Messages(), "qrx/c1/boiler/record"),
            (std::vector<std::int64_t>{1, 2, 6, 7, 8, 9, 10}));
  EXPECT_NE(Reports().find("deleted 3 records the broker had not acknowledged"), std::string::npos)
      << Reports();
  uplink->Stop();
  EXPECT_EQ(QueryText(History(), "SELECT sum(count) FROM uplink_lost"), "3;");

  // A later run neither counts them again nor sends anything.
  auto again = MakeUplink(Settings(broker));
  // The cursor already lies beyond the gap, so a second run has no reason to meet rows 3 to 5
  // again, and the stored sum must stay at 3.
  Drive(*again, 1500ms);
  again->Stop();
  EXPECT_EQ(QueryText(History(), "SELECT sum(count) FROM uplink_lost"), "3;");
}

// A hand-edited history whose last row has the largest id there is: the rows before it go
// out as the backlog (nothing can come after it), and no arithmetic runs past the range.
TEST_F(UplinkWithBroker, ARowIdAtTheEndOfTheRangeLeavesTheBacklogGoingOut) {
  MakeHistory(3, 0);
  // This is the largest signed 64-bit integer, so adding one to this row's id anywhere would
  // overflow.
  ASSERT_TRUE(EditHistory(History(), "UPDATE records SET id = 9223372036854775807 WHERE id = 3"));
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  auto uplink = MakeUplink(Settings(broker));
  // The cursor is expected to stop at 2. The row with the largest id is not sent, as the exact
  // list at the end confirms.
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 2; }, 10s))
      << Reports();
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return RecordIds(m, "qrx/c1/boiler/record").size() >= 2;
      },
      5s))
      << Reports();
  uplink->Stop();
  EXPECT_EQ(RecordIds(sub.Messages(), "qrx/c1/boiler/record"), (std::vector<std::int64_t>{1, 2}));
}

// Hosts restarted while a backlog with a gap is still unacknowledged: the gap is counted
// once, when the cursor passes it, and the count is committed before it is announced.
TEST_F(UplinkWithBroker, RowsLostBeforeTheyWentOutAreCountedOnceHoweverOftenTheHostRestarts) {
  MakeHistory(10, 0);
  ASSERT_TRUE(EditHistory(History(), "DELETE FROM records WHERE id IN (3, 4, 5)"));
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  std::vector<std::string> counted_when_announced;
  // The hook queries the database while the report is being made, so finding "3;" there shows that
  // the count was stored before the message went out. It is set before the first uplink exists, so
  // no report is missed.
  on_report = [&](const std::string& m) {
    if (m.find("history retention deleted") == std::string::npos) return;
    counted_when_announced.push_back(QueryText(History(), "SELECT sum(count) FROM uplink_lost"));
  };
  for (int run = 0; run < 3; ++run) {
    // Connected, the backlog read and its payloads ready, then a stop before the loop hands
    // them to the broker: nothing is acknowledged, as when a host is killed.
    auto uplink = MakeUplink(Settings(broker));
    // With the last argument false, Drive leaves the worker's descriptor alone, so the connection
    // comes up while the prepared payloads stay where they are.
    ASSERT_TRUE(DriveUntil(
        *uplink, [&] { return uplink->Connected(); }, 5s, false))
        << Reports();
    // A readable WorkerFd means that the backlog has been read and its payloads are waiting.
    // Without this check the stop could come before the gap was ever seen, and the run would prove
    // nothing.
    pollfd ready{uplink->WorkerFd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << "run " << run << ": no payloads prepared";
    uplink->Stop();
    // An empty text means no cursor row at all: nothing was acknowledged, so nothing was stored,
    // and the next run starts from the beginning again.
    EXPECT_EQ(QueryText(History(), "SELECT forwarded_through FROM uplink_cursor"), "")
        << "run " << run;
  }
  auto uplink = MakeUplink(Settings(broker));
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 10; }, 10s))
      << Reports();
  uplink->Stop();
  EXPECT_EQ(QueryText(History(), "SELECT sum(count) FROM uplink_lost"), "3;");
  // The hook fills the vector with this mutex held, so reading it takes the same lock. A single
  // element shows that four runs over the same gap made one announcement.
  std::lock_guard<std::mutex> lock(report_mutex);
  EXPECT_EQ(counted_when_announced, std::vector<std::string>{"3;"}) << reports;
}

TEST_F(UplinkWithBroker, AHostNameIsLookedUpAndConnectedTo) {
  MakeHistory(2, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  MqttSettings s = Settings(broker);
  s.host = "localhost";  // a name, not an address: the helper thread resolves it
  auto uplink = MakeUplink(s);
  // Both rows acknowledged is the proof that the name was resolved and the connection made.
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->ForwardedThrough() == 2; }, 10s))
      << Reports();
}

TEST_F(UplinkWithBroker, BadPasswordIsOneClearMessage) {
  MakeHistory(1, 0);
  BrokerSetup setup;
  // Naming a user also turns anonymous access off in the broker's configuration, so the login
  // really is checked.
  setup.users = {{"ctl", "right"}};
  TestBroker broker(dir.Path(), setup);
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  MqttSettings s = Settings(broker);
  s.username = "ctl";
  auto uplink = MakeUplink(s, "wrong");
  // With pauses of 1 and 2 seconds the attempts fall at about 0, 1 and 3 seconds, so 3.5 seconds
  // has room for three. The bounds below accept two as well, for a slow machine.
  Drive(*uplink, 3500ms);  // first attempt, then retries after 1 s and 2 s
  EXPECT_FALSE(uplink->Connected());
  const std::string r = Reports();
  // Each report ends with a newline, so one newline means one report: the repeated failures must
  // not add lines of their own.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << r;
  EXPECT_NE(r.find("refused the login"), std::string::npos) << r;
  EXPECT_NE(r.find("retrying"), std::string::npos) << r;
  // The rejected password is the word "wrong", so this checks that it does not leak into the
  // message.
  EXPECT_EQ(r.find("wrong"), std::string::npos) << r;
  const std::string log = broker.Log();
  std::size_t attempts = 0;
  // Each login attempt makes the broker log one CONNACK. The probe in TestBroker::Start sends no
  // CONNECT, so it does not add to the count.
  for (auto at = log.find("Sending CONNACK"); at != std::string::npos;
       at = log.find("Sending CONNACK", at + 1)) {
    ++attempts;
  }
  EXPECT_GE(attempts, 2u) << log;  // it retried
  EXPECT_LE(attempts, 3u) << log;  // with back-off, not in a tight loop

  auto good = MakeUplink(s, "right");
  EXPECT_TRUE(DriveUntil(
      *good, [&] { return good->Connected(); }, 5s))
      << Reports();
}

TEST_F(UplinkWithBroker, UntrustedCertificateIsRefusedAndATrustedOneWorks) {
  MakeHistory(3, 0);
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(certs.Make(dir.Path(), error)) << error;
  BrokerSetup setup;
  setup.tls = true;
  TestBroker broker(dir.Path(), setup, &certs);
  ASSERT_TRUE(broker.Start(error)) << error;
  MqttSettings s = Settings(broker);
  // The broker's certificate is signed by certs.ca, so an uplink that trusts just other_ca has to
  // break off the handshake.
  s.ca_file = certs.other_ca;
  auto untrusted = MakeUplink(s);
  Drive(*untrusted, 1500ms);
  EXPECT_FALSE(untrusted->Connected());
  EXPECT_NE(Reports().find("certificate verify failed"), std::string::npos) << Reports();
  // Ended before the next uplink starts, since both use the client id c1 and write to the same
  // reports.
  untrusted.reset();

  // The broker does not demand a client certificate, so this run shows that the right CA is
  // accepted and that offering a certificate and key does no harm.
  s.ca_file = certs.ca;
  s.cert_file = certs.client_cert;
  s.key_file = certs.client_key;
  TestSubscriber sub;
  auto trusted = MakeUplink(s);
  ASSERT_TRUE(DriveUntil(
      *trusted, [&] { return trusted->ForwardedThrough() == 3; }, 10s))
      << Reports();
}

TEST_F(UplinkWithBroker, RemoteControlOnlyForWhatTheAllowListNamesAndAllAudited) {
  MakeHistory(0, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/control/result", error)) << error;
  // The boiler may be sent code 320 with this one signal and nothing else; the pump has an empty
  // list.
  auto uplink = MakeUplink(Settings(broker), "", {{320, {"140800280010"}}});
  std::vector<std::pair<std::string, ControlRequest>> reached;
  // Takes the place of the device's line: it notes each request that got past the allow-list and
  // answers at once. Whatever is refused must not show up in `reached`.
  uplink->SetControlSink(
      [&](const std::string& device, ControlRequest r, Uplink::ControlDone done) {
        reached.emplace_back(device, r);
        done(1, "acknowledged", "acknowledged by the device");
        return true;
      });
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return uplink->Connected(); }, 5s))
      << Reports();
  // Its subscription goes before the devices' status on the same connection: once a
  // status is here, the broker has the subscription.
  TestSubscriber status;
  ASSERT_TRUE(status.Connect(broker.Port(), "qrx/c1/boiler/status", error)) << error;
  ASSERT_TRUE(status.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return !m.empty();
      },
      5s));
  // Four cases in a fixed order: an allowed request, a signal that is not listed, an allowed
  // request sent to the pump, whose list is empty, and a text that is not JSON. Each must be
  // answered, so four results are awaited.
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id":"ok-1","code":320,"request":{"signal_id":"140800280010"}})");
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id":"no-2","code":320,"request":{"signal_id":"140800300010"}})");
  sub.Publish("qrx/c1/pump/control/request",
              R"({"id":"no-3","code":320,"request":{"signal_id":"140800280010"}})");
  sub.Publish("qrx/c1/boiler/control/request", "not json");
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return m.size() >= 4;
      },
      5s));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].first, "boiler");
  EXPECT_EQ(reached[0].second.code, 320);
  EXPECT_EQ(reached[0].second.json, R"({"signal_id":"140800280010"})");
  // One client sent the requests over one connection, so the results are expected in the same
  // order and can be checked by position.
  const auto m = sub.Messages();
  EXPECT_EQ(ParseJson(m[0].payload)["id"].asString(), "ok-1");
  EXPECT_EQ(ParseJson(m[0].payload)["result"].asInt(), 1);
  EXPECT_EQ(ParseJson(m[1].payload)["id"].asString(), "no-2");
  // 3 is the result of a refusal, whatever its reason; the audit rows below carry the same number.
  EXPECT_EQ(ParseJson(m[1].payload)["result"].asInt(), 3);
  EXPECT_NE(ParseJson(m[1].payload)["reason"].asString().find("not allowed"), std::string::npos);
  EXPECT_EQ(m[2].topic, "qrx/c1/pump/control/result");
  EXPECT_EQ(ParseJson(m[2].payload)["reason"].asString(), "remote control is off for this device");
  // No id could be read from a message that is not JSON, so the result carries null in its place.
  EXPECT_TRUE(ParseJson(m[3].payload)["id"].isNull());
  uplink->Stop();
  EXPECT_EQ(
      QueryText(History(), "SELECT device, outcome, result FROM remote_control_audit ORDER BY id"),
      "boiler|acknowledged|1;boiler|refused|3;pump|refused|3;boiler|refused|3;");
  // The message is kept as it came even though it could not be parsed.
  EXPECT_EQ(QueryText(History(), "SELECT text FROM remote_control_audit WHERE id = 4"),
            "not json;");
}

// Connects `uplink` and waits until the broker has its subscription: it subscribes before
// it publishes the devices' status on the same connection.
void WaitForSubscription(Uplink& uplink, int port) {
  // A failed ASSERT here leaves just this function. A test that must not go on after it wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  std::string error;
  ASSERT_TRUE(DriveUntil(
      uplink, [&] { return uplink.Connected(); }, 10s));
  TestSubscriber status;
  ASSERT_TRUE(status.Connect(port, "qrx/c1/boiler/status", error)) << error;
  ASSERT_TRUE(status.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(uplink, 20ms);
        return !m.empty();
      },
      10s));
}

// Text after the last newline is left out. That loses nothing of Reports(), where each report ends
// with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The sum of the counts in `lines` that begin with `before`, then a number, then `after`.
std::uint64_t SumOfCounts(const std::vector<std::string>& lines, const std::string& before,
                          const std::string& after) {
  std::uint64_t sum = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, before.size(), before) != 0) continue;
    std::size_t end = before.size();
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // Skips lines with no digits after the prefix or with other text after the number. With "MQTT:
    // refused " and " more remote controls", a line "MQTT: refused 12 more remote controls" adds
    // 12, while "MQTT: refused a remote control on" adds nothing.
    if (end == before.size() || line.compare(end, after.size(), after) != 0) continue;
    sum += std::stoull(line.substr(before.size(), end - before.size()));
  }
  return sum;
}

TEST_F(UplinkWithBroker, AFloodOfRefusedRequestsIsCountedAndDeletesNoRecord) {
  std::string error;
  {
    auto history = HistoryStore::Open(History(), error);
    ASSERT_TRUE(history) << error;
    // 3000 rows of 187 bytes are 561000 bytes of data, which leaves room for the database's own
    // overhead below 1 MiB, or 1048576 bytes.
    const std::vector<unsigned char> bytes(187, 0x5a);
    ASSERT_TRUE(history->Begin(error));
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(history->Append("2026-12-18T10:00:00", 1797588000, 300 + i % 2, 5112,
                                  bytes.data(), bytes.size(), error));
    }
    ASSERT_TRUE(history->Commit(error));
  }
  // Measured before any uplink opens the history, so the figure contains no audit rows and can
  // serve as the baseline at the end.
  std::uint64_t records_only = 0;
  {
    auto history = HistoryStore::Open(History(), error);
    ASSERT_TRUE(history->UsedBytes(records_only, error)) << error;
  }
  ASSERT_LT(records_only, 1u << 20) << "the records alone fit --keep-size 1M";

  TestBroker broker(dir.Path(), {});
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/control/result", error)) << error;
  auto uplink = MakeUplink(Settings(broker), "", {{320, {"140800280010"}}});
  uplink->SetControlSink([](const std::string&, ControlRequest, Uplink::ControlDone) {
    // Code 999 is not on the allow-list, so a single call of this sink is already a failure.
    ADD_FAILURE() << "a refused request reached the line";
    return false;
  });
  ASSERT_NO_FATAL_FAILURE(WaitForSubscription(*uplink, broker.Port()));
  const std::string head = R"({"id":1,"code":999,"request":{"signal_id":")";
  const std::string tail = R"("}})";
  // Pads the signal id until the request is exactly 4096 bytes. Kept whole, 3000 of them would
  // take about 12 MB, many times the size limit used below. The round length also lets the audit
  // queries pick out rows that hold a full request.
  const std::string request = head + std::string(4096 - head.size() - tail.size(), '7') + tail;
  ASSERT_EQ(request.size(), 4096u);
  const auto flood_start = std::chrono::steady_clock::now();
  // In bursts the broker's queues take whole; each request is answered.
  for (std::size_t sent = 0; sent < 3000; sent += 100) {
    for (int i = 0; i < 100; ++i) sub.Publish("qrx/c1/boiler/control/request", request);
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Received>& m) {
          Drive(*uplink, 5ms);
          // The subscriber never empties its list, so the target is the running total: 100 after
          // the first burst, 200 after the second.
          return m.size() >= sent + 100;
        },
        60s))
        << sub.Messages().size();
  }
  // The limits below are per minute, so a minute that has begun counts in full: a flood of 130
  // seconds gives 2 + 1 = 3.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           std::chrono::steady_clock::now() - flood_start)
                           .count() +
                       1;
  for (const Received& m : sub.Messages()) ASSERT_EQ(ParseJson(m.payload)["result"].asInt(), 3);
  // Stopping comes before the counting: refusals that have been counted but not yet written must
  // be in the audit and the log by now, or the sums below fall short of 3000.
  uplink->Stop();

  // Each request is accounted for: a row of its own, or counted in a row that says so.
  const std::string one_by_one =
      QueryText(History(), "SELECT count(*) FROM remote_control_audit WHERE length(text) = 4096");
  const auto audited = std::stoull(one_by_one);
  // Summary rows are the ones with an empty text. Their reasons are joined with ";" and QueryText
  // adds one more at the end, so the loop below finds each reason closed by a semicolon.
  const std::string summaries = QueryText(
      History(),
      "SELECT group_concat(reason, ';') FROM remote_control_audit WHERE length(text) = 0");
  std::vector<std::string> summary_lines;
  for (std::size_t at = 0, end; at < summaries.size(); at = end + 1) {
    end = summaries.find(';', at);
    if (end == std::string::npos) break;
    summary_lines.push_back(summaries.substr(at, end - at));
  }
  // Ten requests with rows of their own, for example, need summaries that add up to 2990.
  EXPECT_EQ(audited + SumOfCounts(summary_lines, "", " more refused requests from"), 3000u)
      << summaries;
  EXPECT_LE(audited, 10u * static_cast<std::uint64_t>(minutes));
  for (const std::string& line : summary_lines) {
    EXPECT_NE(line.find(" more refused requests from qrx/c1/boiler/control/request"),
              std::string::npos)
        << line;
  }
  // One log line a minute at most, and the lines count every refusal.
  std::vector<std::string> refusal_lines;
  std::uint64_t first_lines = 0;
  for (const std::string& line : Lines(Reports())) {
    if (line.find("qrx/c1/boiler/control/request") == std::string::npos) continue;
    refusal_lines.push_back(line);
    // The comparison adds 1 for a line that reports a single refusal. Lines that give a number are
    // summed separately below.
    first_lines += line.find("MQTT: refused a remote control on") == 0;
  }
  // One line more than the minutes is allowed, because even a flood within one minute can log its
  // first refusal and later the count of the rest.
  EXPECT_LE(refusal_lines.size(), static_cast<std::size_t>(minutes) + 1) << Reports();
  EXPECT_EQ(first_lines + SumOfCounts(refusal_lines, "MQTT: refused ", " more remote controls"),
            3000u)
      << Reports();

  // Retention with --keep-size 1M keeps every record; the file holds the records and at
  // most the audit's own bound beside them.
  auto history = HistoryStore::Open(History(), error);
  ASSERT_TRUE(history) << error;
  RetentionLimits limits;
  limits.keep_bytes = 1u << 20;
  Retention retention(limits);
  std::int64_t deleted = 0;
  bool more = true;
  // RunPass clears `more` when no work is left. The cap of 100 passes keeps a retention that never
  // finishes from hanging the test.
  for (int pass = 0; more && pass < 100; ++pass) {
    ASSERT_TRUE(retention.RunPass(*history, 1797588000, 4, deleted, more, error)) << error;
  }
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(QueryText(History(), "SELECT count(*) FROM records"), "3000;");
  std::uint64_t used = 0;
  ASSERT_TRUE(history->UsedBytes(used, error));
  // The bound is the baseline taken before the flood, plus twice the audit's own limit, plus 64
  // KiB of leeway.
  EXPECT_LE(used, records_only + 2 * static_cast<std::uint64_t>(UplinkStore::kAuditBytes) + 65536);
}

// The audit keeps the outcome the device's line gave, and a stop ends what still waits.
TEST_F(UplinkWithBroker, TheAuditKeepsEachOutcomeAndAStopInterruptsWhatWaits) {
  MakeHistory(0, 0);
  {  // a request a killed host left queued
    // Written straight into the store, which is closed at the end of this block, before an uplink
    // opens the same history. It becomes the first audit row, so it heads the ordered result
    // below.
    std::string error;
    auto store = UplinkStore::Open(History(), "mqtt://127.0.0.1:1", error);
    ASSERT_TRUE(store) << error;
    std::int64_t id = 0;
    ASSERT_TRUE(store->AuditReceived("T0", "qrx/c1/boiler/control/request", "{}", "boiler",
                                     "queued", "", std::nullopt, id, error));
  }
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/control/result", error)) << error;
  // Both codes are on the allow-list, so both requests reach the sink, and their different
  // outcomes come from the device's side.
  auto uplink = MakeUplink(Settings(broker), "", {{320, {"140800280010"}}, {999, {"1"}}});
  std::vector<Uplink::ControlDone> held;
  uplink->SetControlSink([&](const std::string&, ControlRequest r, Uplink::ControlDone done) {
    if (r.code == 999) {
      done(-1, "not recognised", "not recognised: the device does not know code 999");
    } else {
      // Keeping the callback without calling it leaves the request open until the uplink is
      // stopped.
      held.push_back(std::move(done));  // still waiting for its turn on the line
    }
    return true;
  });
  ASSERT_NO_FATAL_FAILURE(WaitForSubscription(*uplink, broker.Port()));
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id":"nr","code":999,"request":{"signal_id":"1"}})");
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id":"wait","code":320,"request":{"signal_id":"140800280010"}})");
  // Both must hold before the stop: one request answered and published, the other accepted by the
  // sink and still waiting.
  ASSERT_TRUE(DriveUntil(
      *uplink, [&] { return held.size() == 1 && sub.Messages().size() == 1; }, 10s));
  uplink->Stop();
  // The uplink has stopped, so there is nothing left to drive here. The second result must have
  // been sent as part of Stop.
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) { return m.size() == 2; }, 5s));
  const auto m = sub.Messages();
  EXPECT_EQ(ParseJson(m[0].payload)["id"].asString(), "nr");
  EXPECT_EQ(ParseJson(m[0].payload)["result"].asInt(), -1);
  EXPECT_EQ(ParseJson(m[1].payload)["id"].asString(), "wait");
  EXPECT_NE(ParseJson(m[1].payload)["reason"].asString().find("interrupted"), std::string::npos);
  // Three rows in order of id: the one left over from before, the one the device rejected and the
  // one cut off by the stop. The two interrupted rows differ in their reason, which tells a host
  // that died from one that was stopped in order.
  EXPECT_EQ(
      QueryText(History(), "SELECT outcome, result, reason FROM remote_control_audit ORDER BY id"),
      "interrupted|-1|interrupted: the host ended before the outcome was known;"
      "not recognised|-1|not recognised: the device does not know code 999;"
      "interrupted|-1|interrupted: the host was stopped before the device had it;");
  // A row without a finish time is still open, and after a stop there must be none.
  EXPECT_EQ(
      QueryText(History(), "SELECT count(*) FROM remote_control_audit WHERE finished IS NULL"),
      "0;");
}

// Outside text reaches the log, the audit's reasons and the results escaped: no line
// can be forged, nothing is cut, every result is JSON.
TEST_F(UplinkWithBroker, OutsideTextIsEscapedInLinesReasonsAndResults) {
  MakeHistory(0, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/control/result", error)) << error;
  auto uplink = MakeUplink(Settings(broker), "", {{320, {"140800280010"}}});
  ASSERT_NO_FATAL_FAILURE(WaitForSubscription(*uplink, broker.Port()));
  // In a raw string \n stays a backslash and a letter, so the message is valid JSON and the line
  // break appears just when a parser decodes the member's name. Unescaped in the log, that name
  // would begin a line that looks like a genuine report.
  const std::string forged =
      R"({"id":1,"code":320,"request":{"signal_id":"140800280010"},)"
      R"("\n[boiler] control 320 {\"signal_id\":\"140800280010\"}: acknowledged by the device":1})";
  const std::string odd_signal =
      R"({"id":2,"code":320,"request":{"signal_id":"1408\n[boiler] x\u001by"}})";
  // Holds a byte that is not valid UTF-8 and a NUL in the middle. Taking the length from sizeof,
  // less the closing zero, keeps the part after the NUL, which a plain conversion to a string
  // would drop.
  const char kBadId[] = "{\"id\":\"r\xff\",\"code\":320,\0\"request\":{}}";
  const std::string bad_id(kBadId, sizeof kBadId - 1);
  // The order gives the audit rows their ids 1 to 3, and the last query picks the third.
  sub.Publish("qrx/c1/pump/control/request", forged);
  sub.Publish("qrx/c1/boiler/control/request", odd_signal);
  sub.Publish("qrx/c1/boiler/control/request", bad_id);
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(*uplink, 20ms);
        return m.size() >= 3;
      },
      10s))
      << Reports();
  for (const Received& r : sub.Messages()) {
    EXPECT_TRUE(IsUtf8(r.payload)) << EscapeText(r.payload);
    EXPECT_TRUE(ParseJson(r.payload).isObject()) << EscapeText(r.payload);
  }
  uplink->Stop();
  const std::string log = Reports();
  // A line break that got through would leave a line beginning with "[boiler]" and not with
  // "MQTT".
  for (const std::string& line : Lines(log)) {
    EXPECT_EQ(line.rfind("MQTT", 0), 0u) << EscapeText(log);
  }
  EXPECT_NE(log.find(R"(unknown member "\n[boiler] control 320)"), std::string::npos)
      << EscapeText(log);
  EXPECT_NE(log.find(R"(signal 1408\n[boiler] x\u001by is not allowed)"), std::string::npos)
      << EscapeText(log);
  // Counts the reasons that hold neither a line break nor a NUL, and all three must qualify. The
  // NUL is searched for in a blob, since text handling may stop at it.
  EXPECT_EQ(QueryText(History(),
                      "SELECT count(*) FROM remote_control_audit WHERE instr(reason, char(10)) = 0"
                      " AND instr(CAST(reason AS BLOB), x'00') = 0"),
            "3;");
  // The text is kept whole, NUL included.
  EXPECT_EQ(QueryText(History(), "SELECT hex(text) FROM remote_control_audit WHERE id = 3"),
            "7B226964223A2272FF222C22636F6465223A3332302C002272657175657374223A7B7D7D;");
}

}  // namespace

namespace {

// Two blocks of the record layout, a map with a writable scaled setpoint and the switch,
// and the module's controls as literal tables: what a device's requests by name resolve
// through.
std::shared_ptr<const regmap::RegisterMap> NamedMap() {
  regmap::RecordLayout layout;
  std::string error;
  // The setpoint's address 2 lies in the first block, area 5 from address 1 with 14 entries, and
  // the switch's address 0 is the single entry of the second. The map is parsed against this
  // layout, so the two must fit together.
  EXPECT_TRUE(regmap::ParseLayout(R"({"record_id": 5112, "size": 187, "blocks": [
      {"step": 30, "area": 5, "start": 1, "count": 14, "offset": 4},
      {"step": 44, "area": 16, "start": 0, "count": 1, "offset": 179}]})",
                                  layout, error))
      << error;
  auto map = std::make_shared<regmap::RegisterMap>();
  // The setpoint is one unsigned byte with a scale of 0.25, so it can be written from 0 to 255 ×
  // 0.25 = 63.75.
  EXPECT_TRUE(regmap::RegisterMap::Parse(R"({"registers": [
      {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25, "writable": true},
      {"name": "switch", "area": 16, "address": 0, "type": "bit", "bit": 0, "writable": true}]})",
                                         layout, *map, error))
      << error;
  return map;
}

std::shared_ptr<const regmap::ControlTable> NamedControls() {
  auto table = std::make_shared<regmap::ControlTable>();
  // The first row is tied to the setpoint's register, area 5 address 2. The two rows for code 320
  // share the switch's register, area 16 address 0, one for the value 1 and one for 0, each with
  // its own signal.
  table->controls = {{310, "150800310010", 5, 2, true, 0, -128, 255, "set"},
                     {320, "140800280010", 16, 0, false, 1, 1, 1, "on"},
                     {320, "140800300010", 16, 0, false, 0, 0, 0, "off"}};
  return table;
}

}  // namespace

TEST_F(UplinkWithBroker, RemoteControlByNameIsResolvedThroughTheDevicesMapAndAudited) {
  MakeHistory(0, 0);
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/control/result", error)) << error;
  // The setpoint is allowed by name and code 320 by its signal. The switch is therefore reachable
  // by code but not by name, which n-3 and c-4 below tell apart.
  const RemoteAllowList allowed = {{0, {}, {"setpoint"}}, {320, {"140800280010"}}};
  // Built here and not by MakeUplink, whose devices have no map: the boiler needs the map and the
  // control table before a name can be resolved.
  std::vector<Uplink::Device> devices = {{"boiler", 300, allowed, NamedMap(), NamedControls()},
                                         {"pump", 301, {}, nullptr}};
  Uplink uplink(Settings(broker), "", History(), devices, [this](const std::string& m) {
    std::lock_guard<std::mutex> lock(report_mutex);
    reports += m + "\n";
  });
  ASSERT_TRUE(uplink.Start(error)) << error;
  std::vector<ControlRequest> reached;
  uplink.SetControlSink([&](const std::string&, ControlRequest r, Uplink::ControlDone done) {
    reached.push_back(r);
    done(1, "acknowledged", "acknowledged by the device");
    return true;
  });
  WaitForSubscription(uplink, broker.Port());
  // For n-2, 99.5 / 0.25 would be 398, more than a byte holds. For n-3 the name itself is refused,
  // although c-4 then turns on the same switch by its code.
  const char* const requests[] = {
      R"({"id":"n-1","name":"setpoint","value":21.5})",  // 21.5 / 0.25 = 86
      R"({"id":"n-2","name":"setpoint","value":99.5})",  // out of range
      R"({"id":"n-3","name":"switch","value":1})",       // not listed by name
      R"({"id":"c-4","code":320,"request":{"signal_id":"140800280010"}})",
  };
  for (const char* r : requests) sub.Publish("qrx/c1/boiler/control/request", r);
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        Drive(uplink, 20ms);
        return m.size() >= 4;
      },
      10s));
  // n-1 and c-4 get through. The sink receives n-1 already translated into a code, a signal and
  // the raw value 86, in the same form as a request made by code.
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[0].code, 310);
  EXPECT_EQ(reached[0].json, R"({"SetValue":86,"signal_id":"150800310010"})");
  EXPECT_EQ(reached[1].code, 320);
  const auto m = sub.Messages();
  // Keyed by request id, so these checks do not depend on the order in which the results arrive.
  std::map<std::string, Json::Value> results;
  for (const Received& r : m) results[ParseJson(r.payload)["id"].asString()] = ParseJson(r.payload);
  EXPECT_EQ(results["n-1"]["result"].asInt(), 1);
  EXPECT_EQ(results["n-2"]["result"].asInt(), 3);
  EXPECT_EQ(results["n-2"]["reason"].asString(),
            "setpoint: 99.5 is out of range 0 to 63.75 (register area 5 address 2, byte 0 to 255)");
  EXPECT_EQ(results["n-3"]["reason"].asString(), "name switch is not allowed for this device");
  EXPECT_EQ(results["c-4"]["result"].asInt(), 1);
  uplink.Stop();
  // The audit keeps each message as received; a request by name, what it became.
  EXPECT_EQ(
      QueryText(History(),
                "SELECT text, outcome, ifnull(reason, '') FROM "
                "remote_control_audit WHERE id = 1"),
      std::string(requests[0]) +
          R"(|acknowledged|resolved to code 310 {"SetValue":86,"signal_id":"150800310010"};)");
  // One row for each request in the order they were sent, the refused ones included.
  EXPECT_EQ(QueryText(History(), "SELECT outcome FROM remote_control_audit ORDER BY id"),
            "acknowledged;refused;refused;acknowledged;");
}
