// The outbox cursor and the audit trail in the history database.
#include "uplink_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "audit_reader.h"
#include "history.h"
#include "history_query.h"
#include "temp_dir.h"

namespace {

// Each test gets its own directory and history file. The HistoryStore has to create h.db first,
// because UplinkStore::Open refuses a missing file or one that is not a history. Tests then open
// UplinkStores on the same file while the history stays open, and edit rows through a separate
// SQLite connection to play retention or damage.
class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    history = HistoryStore::Open(dir.File("h.db"), error);
    ASSERT_TRUE(history) << error;
  }
  // In a fresh database the rows get the ids 1 to n, and a second call carries on from there; the
  // tests name rows by these ids. A failed ASSERT returns from this helper only, so the calling
  // test would go on.
  void AddRows(int n, std::uint32_t data_id = 300) {
    const unsigned char bytes[3] = {1, 2, 3};
    std::string error;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          history->Append("2026-12-18T10:00:00", 1797588000, data_id, 5112, bytes, 3, error))
          << error;
    }
  }
  // Every call is a new store on the same file, which is how the tests play a restart. The broker
  // URL selects the cursor. EXPECT is used because ASSERT cannot return from a function that
  // yields a value, so a failed open comes back as a null pointer.
  std::unique_ptr<UplinkStore> OpenStore(const std::string& broker = "mqtt://127.0.0.1:1883") {
    std::string error;
    auto store = UplinkStore::Open(dir.File("h.db"), broker, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  // As the expected strings show, columns are joined by |, each row ends in a semicolon and a null
  // prints as NULL.
  std::string Query(const char* sql) { return QueryText(dir.File("h.db"), sql); }
  // Declared before history, so it is destroyed after it: the database is closed before its
  // directory object goes away.
  TempDir dir;
  std::unique_ptr<HistoryStore> history;
};

TEST_F(Outbox, CursorMovesOnlyOverAnUnbrokenRunOfAcknowledgedRows) {
  AddRows(6);
  auto store = OpenStore();
  std::string error;
  std::uint64_t lost = 0;
  EXPECT_EQ(store->ForwardedThrough(), 0);
  // Acknowledgements may arrive out of order. If the cursor jumped to 5 here, rows 1 and 4 would
  // count as sent and would not be offered again after a restart.
  ASSERT_TRUE(store->NoteAcknowledged({2, 3, 5}, lost, error)) << error;
  EXPECT_EQ(store->ForwardedThrough(), 0);  // row 1 is still out
  ASSERT_TRUE(store->NoteAcknowledged({1}, lost, error)) << error;
  EXPECT_EQ(store->ForwardedThrough(), 3);  // 4 is still out, 5 waits above it
  EXPECT_EQ(store->AckedAbove(), (std::set<std::int64_t>{5}));
  // Row 4 joins the waiting 5, and 6 follows on, so the cursor goes from 3 to 6 in one call.
  ASSERT_TRUE(store->NoteAcknowledged({4, 6}, lost, error)) << error;
  EXPECT_EQ(store->ForwardedThrough(), 6);
  EXPECT_EQ(lost, 0u);
  EXPECT_TRUE(store->AckedAbove().empty());
  EXPECT_EQ(Query("SELECT broker, forwarded_through FROM uplink_cursor"),
            "mqtt://127.0.0.1:1883|6;");
  // Acknowledgements the cursor has passed are removed from the table; only those above it need to
  // be remembered.
  EXPECT_EQ(Query("SELECT count(*) FROM uplink_acked"), "0;");
}

TEST_F(Outbox, StateSurvivesReopeningAndEachBrokerHasItsOwnCursor) {
  AddRows(4);
  {
    // The scope closes the first store, so what the second one reports can only come from the
    // file: the cursor at 2, and 4 waiting above the missing 3.
    auto store = OpenStore();
    std::string error;
    std::uint64_t lost = 0;
    ASSERT_TRUE(store->NoteAcknowledged({1, 2, 4}, lost, error)) << error;
  }
  auto again = OpenStore();
  EXPECT_EQ(again->ForwardedThrough(), 2);
  EXPECT_EQ(again->AckedAbove(), (std::set<std::int64_t>{4}));
  // The same rows under another broker start from 0, since what one broker has acknowledged says
  // nothing about another.
  auto other = OpenStore("mqtts://central:8883");
  EXPECT_EQ(other->ForwardedThrough(), 0);
}

TEST_F(Outbox, RowsDeletedBelowTheFirstUnsentDoNotHoldTheCursorBack) {
  AddRows(5);
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("h.db").c_str(), &db);
  sqlite3_exec(db, "DELETE FROM records WHERE id IN (2, 3)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto store = OpenStore();
  std::string error;
  std::uint64_t lost = 0;
  // After row 1 the next row that still exists is 4, and it is acknowledged too, so the cursor
  // passes the hole. Ids 2 and 3 are neither present nor acknowledged, which makes them lost.
  ASSERT_TRUE(store->NoteAcknowledged({1, 4}, lost, error)) << error;
  EXPECT_EQ(store->ForwardedThrough(), 4);
  EXPECT_EQ(lost, 2u) << "rows 2 and 3 never went out";
}

// Retention deleted rows 4 to 6 before they went out, and row 8 after the broker had it;
// the host restarts between acknowledgements. Each lost row is counted once, when the
// cursor passes it, in the transaction that moves the cursor.
TEST_F(Outbox, RowsDeletedBeforeTheyWentOutAreCountedOnceAcrossRestarts) {
  AddRows(12);
  std::string error;
  std::uint64_t lost = 0;
  {
    auto store = OpenStore();
    // The acknowledgement of 8 is stored although the cursor cannot move. That stored mark is what
    // later tells the deleted row 8 from the lost rows 4 to 6.
    ASSERT_TRUE(store->NoteAcknowledged({2, 3, 8}, lost, error)) << error;
    EXPECT_EQ(lost, 0u) << "row 1 holds the cursor";
  }
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("h.db").c_str(), &db);
  sqlite3_exec(db, "DELETE FROM records WHERE id IN (4, 5, 6, 8)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // In each step, lost is what that one call counted and total is the sum kept in the database. In
  // the third step the cursor passes six ids, 4 to 9; 7, 8 and 9 are acknowledged, which leaves 3
  // lost. The next step expects 0 in the same variable, so a call overwrites it and does not add
  // to it.
  const struct {
    std::vector<std::int64_t> acked;
    std::int64_t cursor;
    std::uint64_t lost, total;
  } kSteps[] = {
      {{1}, 3, 0, 0},     // the gap after row 3 waits for row 7
      {{}, 3, 0, 0},      // a restart with nothing acknowledged
      {{9, 7}, 9, 3, 3},  // 4, 5 and 6 are lost; 8 had gone out before it was deleted
      {{9}, 9, 0, 3},     // an acknowledgement again, after a restart
      {{10, 11}, 11, 0, 3},
  };
  for (const auto& step : kSteps) {
    auto store = OpenStore();  // a restart before each step
    ASSERT_TRUE(store->NoteAcknowledged(step.acked, lost, error)) << error;
    EXPECT_EQ(store->ForwardedThrough(), step.cursor);
    EXPECT_EQ(lost, step.lost) << "cursor " << step.cursor;
    std::map<std::uint32_t, std::uint64_t> totals;
    ASSERT_TRUE(store->LostTotals(totals, error)) << error;
    // These losses are kept under data_id 0, not under the 300 the rows had, as a deleted row can
    // no longer be read. Indexing the map yields 0 while no loss has been noted.
    EXPECT_EQ(totals[0], step.total) << "cursor " << step.cursor;
  }
  EXPECT_EQ(Query("SELECT broker, data_id, count FROM uplink_lost"), "mqtt://127.0.0.1:1883|0|3;");
}

TEST_F(Outbox, ReadsTheHistorysIdentity) {
  auto store = OpenStore();
  // OpenStore only records a failed open, so the pointer is checked here before it is used.
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->HistoryId(), history->HistoryId());
  EXPECT_EQ(Query("SELECT history_id FROM history_identity"), history->HistoryId() + ";");
}

TEST(OutboxOpen, RefusesAHistoryWithoutAnIdentity) {
  TempDir dir;
  {
    std::string error;
    // The store is a temporary that creates the file and is closed again at once, before the
    // identity is deleted through another connection.
    ASSERT_TRUE(HistoryStore::Open(dir.File("h.db"), error)) << error;
  }
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("h.db").c_str(), &db);
  sqlite3_exec(db, "DELETE FROM history_identity", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(UplinkStore::Open(dir.File("h.db"), "mqtt://b:1883", error));
  EXPECT_NE(error.find("no identity"), std::string::npos) << error;
}

TEST_F(Outbox, ReadsRowsInOrderBetweenBoundsAndNamesDamage) {
  AddRows(3, 300);
  AddRows(2, 301);
  auto store = OpenStore();
  std::vector<OutboxRow> rows;
  std::string error;
  // Both bounds are exclusive: after 1 and before 5 gives rows 2, 3 and 4. The third argument caps
  // the number of rows.
  ASSERT_TRUE(store->ReadRows(1, 5, 10, rows, error)) << error;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 2);
  EXPECT_EQ(rows[2].id, 4);
  EXPECT_EQ(rows[2].data_id, 301u);
  EXPECT_EQ(rows[0].bytes, (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(rows[0].time, "2026-12-18T10:00:00");
  // The limit cuts five rows to two, and the vector is refilled, not appended to.
  ASSERT_TRUE(store->ReadRows(0, INT64_MAX, 2, rows, error));
  EXPECT_EQ(rows.size(), 2u);
  std::int64_t last = 0;
  ASSERT_TRUE(store->LastRow(last, error));
  EXPECT_EQ(last, 5);

  sqlite3* db = nullptr;
  sqlite3_open(dir.File("h.db").c_str(), &db);
  sqlite3_exec(db, "UPDATE records SET data_id = 'x' WHERE id = 2", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // A damaged row does not fail the read. It is returned with its damage named, so the caller can
  // report it and go on to the next.
  ASSERT_TRUE(store->ReadRows(1, 3, 10, rows, error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].damage.find("data_id"), std::string::npos);

  // One bit of a record's bytes changed on disk: its checksum no longer matches.
  sqlite3_open(dir.File("h.db").c_str(), &db);
  // Row 3 is rewritten with the bytes it already had and must stay undamaged: the checksum judges
  // the contents, not the fact of an edit. In row 4 the middle byte goes from 02 to 03.
  sqlite3_exec(db, "UPDATE records SET bytes = x'010203' WHERE id = 3", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "UPDATE records SET bytes = x'010303' WHERE id = 4", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(store->ReadRows(2, 5, 10, rows, error));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].damage, "");
  EXPECT_NE(rows[1].damage.find("checksum"), std::string::npos);
}

// What the log says of a row that cannot be sent, for each way a row is edited.
TEST(OutboxRows, ARowThatCannotBeSentSaysWhatIsWrongWithIt) {
  const std::string kChecksum = "its checksum does not match its contents (damaged or edited)";
  // A time, data_id or bytes value of the wrong type or range gets its own message. The others,
  // even a record_id that is text or a missing crc, are reported as a checksum mismatch. The value
  // 4294967296 is one above the largest 32-bit unsigned data_id.
  const struct {
    const char* edit;  // of row 2
    std::string damage;
  } kCases[] = {
      {"UPDATE records SET time = x'00' WHERE id = 2", "its time is not text"},
      {"UPDATE records SET data_id = -1 WHERE id = 2",
       "its data_id is not a whole number from 0 to 4294967295"},
      {"UPDATE records SET data_id = 4294967296 WHERE id = 2",
       "its data_id is not a whole number from 0 to 4294967295"},
      {"UPDATE records SET bytes = 'text' WHERE id = 2", "its bytes are not bytes"},
      {"UPDATE records SET record_id = 2147483648 WHERE id = 2", kChecksum},
      {"UPDATE records SET record_id = 'x' WHERE id = 2", kChecksum},
      {"UPDATE records SET crc = NULL WHERE id = 2", kChecksum},
      {"UPDATE records SET unix_time = unix_time + 1 WHERE id = 2", kChecksum},
      {"UPDATE records SET time = '2026-12-18T10:00:01' WHERE id = 2", kChecksum},
  };
  for (const auto& c : kCases) {
    // A new database for each case keeps one edit from showing up in the next.
    TempDir fresh;
    std::string error;
    auto history = HistoryStore::Open(fresh.File("h.db"), error);
    ASSERT_TRUE(history) << error;
    const unsigned char bytes[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(history->Append("2026-12-18T10:00:00", 1797588000, 300, 5112, bytes, 3, error));
    }
    sqlite3* db = nullptr;
    sqlite3_open(fresh.File("h.db").c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, c.edit, nullptr, nullptr, nullptr), SQLITE_OK) << c.edit;
    sqlite3_close(db);
    auto store = UplinkStore::Open(fresh.File("h.db"), "mqtt://127.0.0.1:1883", error);
    ASSERT_TRUE(store) << error;
    std::vector<OutboxRow> rows;
    ASSERT_TRUE(store->ReadRows(0, INT64_MAX, 10, rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    // The rows on either side of the damaged one must read back whole, so damage in one row
    // neither stops the read nor spreads.
    EXPECT_EQ(rows[0].damage, "");
    EXPECT_EQ(rows[1].damage, c.damage) << c.edit;
    EXPECT_EQ(rows[2].damage, "");
    EXPECT_EQ(rows[2].record_id, 5112);
    EXPECT_EQ(rows[2].unix_time, 1797588000);
  }
}

TEST_F(Outbox, AuditKeepsTheTextByteForByteAndTheOutcome) {
  auto store = OpenStore();
  std::string error;
  std::int64_t refused = 0, allowed = 0;
  const char kOdd[] = "{\"id\":1}\xff\x00 '; DROP TABLE records; --";
  // The length is given explicitly because the text holds a zero byte, where a plain C string
  // would end after 9 bytes. Without the closing terminator it is 36 bytes, the length the query
  // below expects.
  const std::string odd(kOdd, sizeof kOdd - 1);
  ASSERT_TRUE(store->AuditReceived("T1", "qrx/c/pump/control/request", odd, "pump", "refused",
                                   "not valid JSON", 3, refused, error))
      << error;
  // A queued request has no result yet, hence nullopt. The id handed back in allowed is what
  // AuditFinished uses to complete this row, while the refused one is finished on receipt, with T1
  // in both columns.
  ASSERT_TRUE(store->AuditReceived("T2", "qrx/c/pump/control/request", "{}", "pump", "queued", "",
                                   std::nullopt, allowed, error));
  ASSERT_TRUE(store->AuditFinished(allowed, "T3", "acknowledged", 1, "", error)) << error;
  // SQLite's length() stops at a zero byte in text but counts every byte of a blob, so 36 also
  // shows that the text is stored as a blob. The empty reason is stored as NULL.
  EXPECT_EQ(Query("SELECT received, device, outcome, result, reason, finished, length(text)"
                  " FROM remote_control_audit ORDER BY id"),
            "T1|pump|refused|3|not valid JSON|T1|36;T2|pump|acknowledged|1|NULL|T3|2;");
  // The table still exists and is empty: the SQL inside the request text was stored as data, and
  // audit rows do not go into the outbox.
  EXPECT_EQ(Query("SELECT count(*) FROM records"), "0;");
}

// The audit keeps its own bound, oldest first: in rows, and in the bytes of its texts.
TEST_F(Outbox, AuditKeepsTheNewestRowsWithinItsBound) {
  auto store = OpenStore();
  std::string error;
  std::int64_t id = 0;
  for (int i = 1; i <= 2500; ++i) {
    ASSERT_TRUE(
        store->AuditReceived("T", "t", std::to_string(i), "pump", "refused", "r", 3, id, error))
        << error;
  }
  // Of 2500 rows the newest 2000 stay, so the oldest text is 501. The casts make min() compare
  // numbers; compared as text, 1000 would come before 501.
  EXPECT_EQ(Query("SELECT count(*), min(CAST(CAST(text AS TEXT) AS INTEGER)), max(id) FROM "
                  "remote_control_audit"),
            "2000|501|2500;");
  const std::string big(4096, 'x');
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store->AuditReceived("T", "t", big, "pump", "refused", "r", 3, id, error));
  }
  // 512 KiB hold 127 texts of 4 KB with their reasons: the 128th would not fit.
  EXPECT_EQ(Query("SELECT count(*), min(id) FROM remote_control_audit"), "127|2574;");
  EXPECT_EQ(Query("SELECT count(*) FROM records"), "0;");
}

TEST_F(Outbox, RequestsLeftQueuedByAnEarlierRunAreInterrupted) {
  auto store = OpenStore();
  std::string error;
  std::int64_t queued = 0, done = 0;
  ASSERT_TRUE(
      store->AuditReceived("T1", "t", "{}", "pump", "queued", "", std::nullopt, queued, error));
  ASSERT_TRUE(
      store->AuditReceived("T2", "t", "{}", "pump", "queued", "", std::nullopt, done, error));
  ASSERT_TRUE(store->AuditFinished(done, "T3", "not recognised", -1, "not recognised: x", error));
  // Only rows still queued are closed. The request finished at T3 keeps its outcome, reason and
  // time.
  ASSERT_TRUE(store->AuditEndQueued("T4", "interrupted: gone", error)) << error;
  EXPECT_EQ(Query("SELECT outcome, result, reason, finished FROM remote_control_audit ORDER BY id"),
            "interrupted|-1|interrupted: gone|T4;not recognised|-1|not recognised: x|T3;");
}

// Read back on a read-only connection: the device's own requests, newest first, their text
// byte for byte and nulls kept apart from empty texts.
TEST_F(Outbox, TheAuditIsReadBackNewestFirstForOneDevice) {
  std::string error;
  std::vector<AuditEntry> entries;
  {
    auto reader = HistoryStore::OpenForReading(dir.File("h.db"), error);
    ASSERT_TRUE(reader) << error;
    // A history without the audit table reads as an empty trail and not as an error, so a reader
    // may come before the first UplinkStore.
    ASSERT_TRUE(ReadAuditTrail(reader->Connection(), reader->Path(), "pump", 10, entries, error))
        << error;
    EXPECT_TRUE(entries.empty()) << "no audit table yet: none";
  }
  auto store = OpenStore();
  std::int64_t id = 0;
  // The 9 bytes include the zero byte and the x after it; a reader that stopped at the zero would
  // return 7.
  const std::string odd("{\"v\":\xff}\0x", 9);
  ASSERT_TRUE(store->AuditReceived("T1", "qrx/c/pump/control/request", odd, "pump", "refused",
                                   "not valid JSON", 3, id, error));
  ASSERT_TRUE(
      store->AuditReceived("T2", "local: user x", "{}", "boiler", "refused", "r", 3, id, error));
  ASSERT_TRUE(
      store->AuditReceived("T3", "web:anna", "{}", "pump", "queued", "", std::nullopt, id, error));
  ASSERT_TRUE(
      store->AuditReceived("T4", "web:bob", "[]", "pump", "queued", "", std::nullopt, id, error));
  // Each AuditReceived overwrites id, so this finishes T4, the last request, and T3 stays queued.
  ASSERT_TRUE(store->AuditFinished(id, "T5", "acknowledged", 1, "", error)) << error;
  auto reader = HistoryStore::OpenForReading(dir.File("h.db"), error);
  ASSERT_TRUE(reader) << error;
  ASSERT_TRUE(ReadAuditTrail(reader->Connection(), reader->Path(), "pump", 10, entries, error))
      << error;
  const struct {
    const char* received;
    const char* topic;
    std::string text;
    const char* outcome;
    std::optional<std::int64_t> result;
    std::optional<std::string> reason;
  } expected[] = {
      {"T4", "web:bob", "[]", "acknowledged", 1, std::nullopt},
      {"T3", "web:anna", "{}", "queued", std::nullopt, std::nullopt},
      {"T1", "qrx/c/pump/control/request", odd, "refused", 3, "not valid JSON"},
  };
  // This must hold before the loop, which indexes both lists by the same position.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].received, expected[i].received);
    EXPECT_EQ(entries[i].topic, expected[i].topic);
    EXPECT_EQ(entries[i].text, expected[i].text) << expected[i].received;
    EXPECT_EQ(entries[i].outcome, expected[i].outcome);
    EXPECT_EQ(entries[i].result, expected[i].result) << expected[i].received;
    EXPECT_EQ(entries[i].reason, expected[i].reason) << expected[i].received;
  }
  // The limit keeps the newest entries and drops the oldest, T1. The vector is replaced on each
  // read, as the empty result for an unknown device shows.
  ASSERT_TRUE(ReadAuditTrail(reader->Connection(), reader->Path(), "pump", 2, entries, error));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].received, "T3") << "the newest two";
  ASSERT_TRUE(ReadAuditTrail(reader->Connection(), reader->Path(), "nobody", 10, entries, error));
  EXPECT_TRUE(entries.empty());
}

TEST_F(Outbox, LossesAddUpPerDataId) {
  auto store = OpenStore();
  std::map<std::uint32_t, std::uint64_t> totals;
  std::string error;
  // Here the caller names the data_ids itself, unlike losses found by the cursor. Counts add up
  // across calls: 300 gets 2 + 3 = 5, and 301 keeps its 1 though the second call does not mention
  // it.
  ASSERT_TRUE(store->NoteLost({{300, 2}, {301, 1}}, totals, error)) << error;
  ASSERT_TRUE(store->NoteLost({{300, 3}}, totals, error)) << error;
  EXPECT_EQ(totals, (std::map<std::uint32_t, std::uint64_t>{{300, 5}, {301, 1}}));
}

TEST(OutboxOpen, RefusesADatabaseThatIsNotThisHostsHistory) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("other.db").c_str(), &db);
  // A valid SQLite file with a foreign table must be refused with a message that says so; being
  // able to open the database is not enough.
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(UplinkStore::Open(dir.File("other.db"), "mqtt://b:1883", error));
  EXPECT_NE(error.find("not this host's history"), std::string::npos) << error;
  // A missing file is refused as well, so the history must exist before the uplink opens it.
  EXPECT_FALSE(UplinkStore::Open(dir.File("missing.db"), "mqtt://b:1883", error));
}

}  // namespace
