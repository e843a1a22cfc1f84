/*
 * Tests the history store on real SQLite files, each test in a temporary folder of its own. Most
 * tests follow one path: a store opened for writing appends rows, a plain second connection or a
 * raw file write then changes the file, and a newly opened store must read, skip or refuse what it
 * finds. The fixture shares only the folder and the path; the store is opened by the test, since
 * how it is opened is often the point. Rows edited by SQL need a fresh checksum where another
 * check is meant to catch them, or the checksum would fail first. Files of older schemas are built
 * by hand from SQL.
 */
#include "history.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "unprivileged_open.h"

namespace {

using Bytes = std::vector<unsigned char>;

// AppendOrFail and Seal give this time to their rows whatever the text time says, and the thinning
// tests count their offsets from it.
constexpr int64_t kUnixTime = 1797601501;  // 2026-12-18T13:45:01Z

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A version 4 UUID in lowercase text, as RFC 4122 lays it out:
// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, Y one of 8, 9, a, b.
bool LooksLikeARandomUuid(const std::string& text) {
  static const std::string kShape = "xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx";
  // The lengths are compared first, so that the loop can index both strings with the same
  // position.
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // The hyphens and the 4 of the shape stand for themselves. Y is written as a capital to keep
    // it apart from x. Capital hex digits in the text fail, as the identity is kept in lowercase.
    const bool ok = kShape[i] == 'x'   ? hex
                    : kShape[i] == 'Y' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                       : c == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// A second, plain connection to the file, as another tool editing it would have.
class RawDatabase {
 public:
  // Creates the file when it is missing. A constructor cannot return a failure, so callers ask
  // Ok().
  explicit RawDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite can hand back a connection even when opening failed, and it must still be closed to
      // free it.
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  // Closing a null connection does nothing, so this holds after a failed open too.
  ~RawDatabase() { sqlite3_close(db_); }
  // A copy would close the same connection a second time.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  bool Ok() const { return db_ != nullptr; }

  // Runs one statement; `bind` sets its parameters first.
  bool Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind = {}) {
    sqlite3_stmt* statement = nullptr;
    // Prepares the first statement of the text and ignores what follows it, so a caller must pass
    // one statement at a time.
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    if (bind) bind(statement);
    // Starts as SQLITE_ROW to enter the loop. Anything but SQLITE_DONE at the end, such as a
    // failed constraint or a busy file, counts as failure.
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
  }

  // Gives row `id` the time and checksum the host would have written with its columns, when
  // they have the host's types; other rows are left without.
  void Seal(int64_t id) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT time, data_id, record_id, bytes FROM records WHERE id = ?", -1,
                       &statement, nullptr);
    sqlite3_bind_int64(statement, 1, id);
    // The types are asked for before any value is read, because reading a column as another type
    // can convert it. A row with a wrong type keeps its unix_time and crc as they are.
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_TEXT &&
        sqlite3_column_type(statement, 1) == SQLITE_INTEGER &&
        sqlite3_column_type(statement, 2) == SQLITE_INTEGER &&
        sqlite3_column_type(statement, 3) == SQLITE_BLOB) {
      // Copied at once: SQLite owns the text and frees it when the statement moves on or is
      // finalized.
      const std::string time = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
      // The casts cut an out-of-range number down, so a data_id of -1 is summed as 4294967295.
      // Such a row is still expected to be refused for its column, which is why it is sealed at
      // all.
      const uint32_t crc =
          RecordChecksum(time, kUnixTime, static_cast<uint32_t>(sqlite3_column_int64(statement, 1)),
                         static_cast<int>(sqlite3_column_int64(statement, 2)), bytes,
                         static_cast<size_t>(sqlite3_column_bytes(statement, 3)));
      // Only the time and the checksum are written. The four columns read above stay exactly as
      // the test left them.
      Run("UPDATE records SET unix_time = ?, crc = ? WHERE id = ?", [&](sqlite3_stmt* u) {
        sqlite3_bind_int64(u, 1, kUnixTime);
        sqlite3_bind_int64(u, 2, crc);
        sqlite3_bind_int64(u, 3, id);
      });
    }
    sqlite3_finalize(statement);
  }

  // The first column of the first row as text. An empty string stands for a failed statement, no
  // row and NULL alike, so a test should compare with a text it expects and not with "".
  std::string Text(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      if (text != nullptr) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    path_ = dir_.File("history.db");
  }

  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. The caller
  // gets the null pointer and has to stop by itself.
  std::unique_ptr<HistoryStore> OpenStore() {
    std::string error;
    auto store = HistoryStore::Open(path_, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // Uses the form of Append without a device name, so these rows read back with an empty one.
  static void AppendOrFail(HistoryStore& store, const std::string& time, uint32_t data_id,
                           int record_id, const Bytes& bytes) {
    std::string error;
    ASSERT_TRUE(
        store.Append(time, kUnixTime, data_id, record_id, bytes.data(), bytes.size(), error))
        << error;
  }

  // Reads strictly: without a callback for damage the visit ends at the first bad row. What was
  // visited before it is still returned, next to the error.
  static std::vector<StoredRecord> Collect(HistoryStore& store, std::optional<uint32_t> data_id,
                                           std::string& error) {
    std::vector<StoredRecord> out;
    const bool ok = store.ForEachRecord(
        data_id,
        [&](const StoredRecord& r) {
          out.push_back(r);
          return true;
        },
        error);
    // Callers often look at the error alone, so a failure that left it empty is given a text here.
    if (!ok && error.empty()) error = "ForEachRecord failed without a message";
    return out;
  }

  TempDir dir_;
  std::string path_;
};

struct Appended {
  const char* time;
  uint32_t data_id;
  int record_id;
  Bytes bytes;
};

// The rows cover the edges of what can be stored: no bytes, zero bytes inside the data, the
// largest data_id and a negative record_id. In a fresh file the entry at position i becomes the
// row with id i + 1.
const std::vector<Appended> kAppended = {
    {"2026-12-18T13:45:01", 300, 5112, {0x2c, 0x01}},
    {"2026-12-18T13:45:02", 301, 7, {}},
    {"2026-12-18T13:45:03", 300, 5113, {0x00, 0xff, 0x00}},
    {"2026-12-18T13:45:04", UINT32_MAX, -1, {0x42}},
    {"2026-12-18T13:45:05", 300, 5112, {0x2d, 0x01}},
};

// `which` holds positions in kAppended, in the order expected. The ids themselves are not compared
// with fixed numbers, only required to rise from row to row.
void ExpectSameRecords(const std::vector<StoredRecord>& got, const std::vector<size_t>& which) {
  // Ends the function when the counts differ, so the loop never reads past `which`.
  ASSERT_EQ(got.size(), which.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Appended& want = kAppended[which[i]];
    EXPECT_EQ(got[i].time, want.time);
    EXPECT_EQ(got[i].data_id, want.data_id);
    EXPECT_EQ(got[i].record_id, want.record_id);
    EXPECT_EQ(got[i].bytes, want.bytes);
    if (i > 0) {
      EXPECT_LT(got[i - 1].id, got[i].id);
    }
  }
}

// A poll writes the cache and the record together. If one could be kept without the other, the
// cache would no longer be the latest record of the history.
TEST_F(HistoryTest, ATransactionKeepsAllOrNothing) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  const Bytes kept = {1, 2, 3}, dropped = {9};
  ASSERT_TRUE(store->Begin(error)) << error;
  ASSERT_TRUE(store->SaveCache(7, 5112, kept.data(), kept.size(), error)) << error;
  AppendOrFail(*store, "t1", 7, 5112, kept);
  ASSERT_TRUE(store->Commit(error)) << error;
  ASSERT_TRUE(store->Begin(error)) << error;
  ASSERT_TRUE(store->SaveCache(7, 5112, dropped.data(), dropped.size(), error)) << error;
  AppendOrFail(*store, "t2", 7, 5112, dropped);
  // Undoes both writes of the second transaction, the cache entry that had already replaced the
  // first one and the appended row.
  store->Rollback();
  // Closed and opened again, so that what is checked comes from the file and not from anything the
  // store still remembers.
  store.reset();

  store = OpenStore();
  const auto records = Collect(*store, std::nullopt, error);
  ASSERT_EQ(records.size(), 1u) << error;
  EXPECT_EQ(records[0].bytes, kept);
  EXPECT_EQ(store->LoadCache(7, 5112, error), kept);
  store->Rollback();  // nothing open: harmless
  // An append outside a transaction must still work after the needless Rollback.
  AppendOrFail(*store, "t3", 7, 5112, kept);
}

TEST_F(HistoryTest, RecordsAreVisitedOldestFirstAndFilteredByDataId) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  for (const Appended& a : kAppended) {
    AppendOrFail(*store, a.time, a.data_id, a.record_id, a.bytes);
  }
  std::string error;
  ExpectSameRecords(Collect(*store, std::nullopt, error), {0, 1, 2, 3, 4});
  EXPECT_EQ(error, "");
  ExpectSameRecords(Collect(*store, 300u, error), {0, 2, 4});
  ExpectSameRecords(Collect(*store, UINT32_MAX, error), {3});
  // A data_id without rows is an empty visit, not an error.
  ExpectSameRecords(Collect(*store, 999u, error), {});
  EXPECT_EQ(error, "");

  int visited = 0;
  // The callback returns 1 < 2 for the first row and 2 < 2 for the second, so the visit ends after
  // two of the five rows. Stopping this way still counts as success.
  EXPECT_TRUE(store->ForEachRecord(
      std::nullopt, [&](const StoredRecord&) { return ++visited < 2; }, error));
  EXPECT_EQ(visited, 2) << "returning false must stop the visit";
}

TEST_F(HistoryTest, ReopenKeepsRecordsAndCache) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (const Appended& a : kAppended) {
      AppendOrFail(*store, a.time, a.data_id, a.record_id, a.bytes);
    }
    std::string error;
    const Bytes cached = {1, 2, 3, 4};
    ASSERT_TRUE(store->SaveCache(300, 5112, cached.data(), cached.size(), error)) << error;
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  ExpectSameRecords(Collect(*store, std::nullopt, error), {0, 1, 2, 3, 4});
  EXPECT_EQ(store->LoadCache(300, 5112, error), (Bytes{1, 2, 3, 4}));
  // Ids go on after the stored ones, and the new row adds to the others and replaces none.
  AppendOrFail(*store, "later", 1, 1, {9});
  EXPECT_EQ(Collect(*store, std::nullopt, error).size(), kAppended.size() + 1);
}

// An entry is keyed by data_id and record_id together. Four saves under three different pairs must
// leave three entries.
TEST_F(HistoryTest, CacheKeepsOnlyTheLatestRecordOfEachKind) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  const Bytes first = {1, 1}, second = {2, 2, 2}, other_record = {3}, other_data = {4};
  ASSERT_TRUE(store->SaveCache(300, 5, first.data(), first.size(), error)) << error;
  ASSERT_TRUE(store->SaveCache(300, 5, second.data(), second.size(), error)) << error;
  ASSERT_TRUE(store->SaveCache(300, 6, other_record.data(), other_record.size(), error));
  ASSERT_TRUE(store->SaveCache(301, 5, other_data.data(), other_data.size(), error));

  EXPECT_EQ(store->LoadCache(300, 5, error), second);
  EXPECT_EQ(store->LoadCache(300, 6, error), other_record);
  EXPECT_EQ(store->LoadCache(301, 5, error), other_data);
  // 301 and 6 were each saved, but never as a pair, so nothing may be found.
  EXPECT_EQ(store->LoadCache(301, 6, error), std::nullopt);
  EXPECT_EQ(error, "") << "a missing entry is not an error";

  RawDatabase raw(path_);
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw.Text("SELECT count(*) FROM record_cache"), "3");
}

TEST_F(HistoryTest, CachedBytesOfAnyLengthComeBackAsStored) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // Length 0 matters most: an empty record must come back as a value that is present, unlike a
  // missing entry.
  for (const size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    Bytes bytes(len);
    // The pattern depends on the length, so bytes left over from the previous round show: length 1
    // starts with 1 and length 7 with 7, then 7 + 31 = 38.
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + len);
    std::string error;
    ASSERT_TRUE(store->SaveCache(10, 1, bytes.data(), bytes.size(), error)) << error;
    const auto loaded = store->LoadCache(10, 1, error);
    ASSERT_TRUE(loaded.has_value()) << "length " << len << ": " << error;
    EXPECT_EQ(*loaded, bytes) << "length " << len;
  }
}

TEST_F(HistoryTest, UsesWriteAheadLoggingAndRecordsItsSchemaVersion) {
  // The store made here is closed again at the end of this statement. Both settings are kept in
  // the file itself, so another connection sees them.
  ASSERT_NE(OpenStore(), nullptr);
  RawDatabase raw(path_);
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "2");
}

// With a write-ahead log, a reader keeps the view of the file it had when its read began, while
// another connection goes on writing.
TEST_F(HistoryTest, AReaderDoesNotBlockAppendsOfAnotherConnection) {
  auto writer = OpenStore();
  auto reader = OpenStore();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  AppendOrFail(*writer, "t1", 1, 1, {1});
  AppendOrFail(*writer, "t2", 1, 2, {2});
  std::string error;
  int visited = 0;
  const bool ok = reader->ForEachRecord(
      std::nullopt,
      [&](const StoredRecord&) {
        ++visited;
        const Bytes more = {3};
        std::string append_error;
        // One row is added for each row visited. If the reader saw them, the visit would chase its
        // own appends and never end; with a fixed view it stops at 2, and a later read finds 2 + 2
        // = 4.
        EXPECT_TRUE(writer->Append("t3", kUnixTime, 1, 3, more.data(), more.size(), append_error))
            << append_error;
        return true;
      },
      error);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(visited, 2) << "a reading export sees the records of when it started";
  EXPECT_EQ(Collect(*reader, std::nullopt, error).size(), 4u);
}

// The inner visit must fail with a message, and the outer one must go on to its second row as if
// nothing had been asked.
TEST_F(HistoryTest, NestedIterationIsRefusedWithoutDisturbingTheOuterOne) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  AppendOrFail(*store, "t1", 1, 1, {1});
  AppendOrFail(*store, "t2", 1, 2, {2});
  std::string error, inner_error;
  std::vector<int> seen;
  EXPECT_TRUE(store->ForEachRecord(
      std::nullopt,
      [&](const StoredRecord& r) {
        seen.push_back(r.record_id);
        EXPECT_FALSE(store->ForEachRecord(
            std::nullopt, [](const StoredRecord&) { return true; }, inner_error));
        return true;
      },
      error))
      << error;
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_FALSE(inner_error.empty());
}

struct UnusableFileCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path to open
  const char* write_error;                          // what opening for writing says
  const char* read_error;                           // what opening for reading says
};

// GoogleTest prints a parameter through this function; without it a failure would show the bytes
// of the struct.
void PrintTo(const UnusableFileCase& c, std::ostream* os) { *os << c.name; }

class UnusableFile : public ::testing::TestWithParam<UnusableFileCase> {};

// Runs both ways of opening on one file. The errors differ where writing could have created the
// file and reading could not.
TEST_P(UnusableFile, IsAClearErrorNamingThePath) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // The file is made here and not when the cases are listed, because the folder exists only from
  // this point on.
  const std::string path = GetParam().make(dir);
  std::string error;
  EXPECT_EQ(HistoryStore::Open(path, error), nullptr);
  EXPECT_TRUE(Contains(error, path)) << error;
  EXPECT_TRUE(Contains(error, GetParam().write_error)) << error;
  // Cleared so that the checks for reading cannot pass on the message left from writing.
  error.clear();
  EXPECT_EQ(HistoryStore::OpenForReading(path, error), nullptr);
  EXPECT_TRUE(Contains(error, path)) << error;
  EXPECT_TRUE(Contains(error, GetParam().read_error)) << error;
}

std::string WriteTextFile(const TempDir& dir) {
  const std::string path = dir.File("notes.db");
  std::ofstream out(path, std::ios::binary);
  // About 7,800 bytes, well past the 100 bytes of a SQLite header, so the file is judged by its
  // content and not by being too short.
  for (int i = 0; i < 200; ++i) out << "this is a text file and not a database\n";
  return path;
}

// A sound SQLite file that holds none of this host's tables. It must be left alone and not turned
// into a history.
std::string WriteForeignDatabase(const TempDir& dir) {
  const std::string path = dir.File("other.db");
  RawDatabase raw(path);
  raw.Run("CREATE TABLE accounts(name TEXT, balance INTEGER)");
  return path;
}

// The store makes the file first, so everything but the version number is right and nothing else
// can be the reason for the refusal.
std::string WriteNewerSchema(const TempDir& dir) {
  const std::string path = dir.File("newer.db");
  {
    std::string error;
    HistoryStore::Open(path, error);
  }
  RawDatabase raw(path);
  raw.Run("PRAGMA user_version=99");
  return path;
}

std::string MakeFifo(const TempDir& dir) {
  const std::string path = dir.File("fifo.db");
  // Opening a FIFO can wait for the other end, so the kind of file has to be found out before it
  // is opened as a database.
  mkfifo(path.c_str(), 0600);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFile,
    ::testing::Values(
        UnusableFileCase{"TextFile", WriteTextFile, "not a database", "not a database"},
        UnusableFileCase{"ForeignDatabase", WriteForeignDatabase, "another program",
                         "another program"},
        UnusableFileCase{"NewerSchema", WriteNewerSchema, "newer", "newer"},
        UnusableFileCase{"MissingDirectory",
                         [](const TempDir& dir) { return dir.File("no-such-dir/history.db"); },
                         "cannot open", "no such file"},
        UnusableFileCase{"Directory", [](const TempDir& dir) { return dir.Path(); },
                         "is a directory, not a database file",
                         "is a directory, not a database file"},
        UnusableFileCase{"Fifo", MakeFifo, "is a FIFO, not a database file",
                         "is a FIFO, not a database file"}),
    [](const ::testing::TestParamInfo<UnusableFileCase>& param_info) {
      // GoogleTest allows only letters, digits and underscores in such a name, which is why the
      // cases are named in one word.
      return param_info.param.name;
    });

TEST_F(HistoryTest, ReadingNeverCreatesAFile) {
  std::string error;
  EXPECT_EQ(HistoryStore::OpenForReading(path_, error), nullptr);
  EXPECT_TRUE(Contains(error, "history " + path_ + ": no such file")) << error;
  EXPECT_FALSE(std::filesystem::exists(path_));
  // SQLite takes a file of 0 bytes as a valid, empty database, so opening it succeeds and the
  // missing history must be noticed separately.
  std::ofstream(path_).close();  // an empty file is an empty database: no history in it
  EXPECT_EQ(HistoryStore::OpenForReading(path_, error), nullptr);
  EXPECT_TRUE(Contains(error, "holds no history")) << error;
  // The size shows that reading did not set the file up as a history along the way.
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

// Runs `body` as a user without root's way past file permissions, and returns what it
// returns: in a child process switched to "nobody" when the tests run as root.
std::string AsOrdinaryUser(const std::function<std::string()>& body) {
  // Root is not held back by file modes, so run as root these tests would see no refusal at all.
  return geteuid() != 0 ? body() : AsUnprivileged(body);
}

// What opening for writing says, or "opened" and the number of records read.
std::string TryOpen(const std::string& path, bool writing) {
  // The whole outcome is put into one text, because it may have to come back from a child process,
  // where EXPECT would not reach this one.
  std::string error;
  auto store =
      writing ? HistoryStore::Open(path, error) : HistoryStore::OpenForReading(path, error);
  if (!store) return error;
  int count = 0;
  if (!store->ForEachRecord(
          std::nullopt, [&](const StoredRecord&) { return ++count, true; }, error)) {
    return error;
  }
  return "opened, " + std::to_string(count) + " records";
}

TEST_F(HistoryTest, PermissionsAreNamedAndAReadOnlyDatabaseCanBeListed) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (const Appended& a : kAppended)
      AppendOrFail(*store, a.time, a.data_id, a.record_id, a.bytes);
  }
  namespace fs = std::filesystem;
  // Mode 0755: others may enter the folder and read its files, but not create one in it.
  fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::others_read |
                                   fs::perms::others_exec | fs::perms::group_read |
                                   fs::perms::group_exec);
  // Mode 0444, so nobody but root can write the file. Listing it must still work, as reading needs
  // no write to the file or its folder.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string listed = AsOrdinaryUser([&] { return TryOpen(path_, false); });
  EXPECT_EQ(listed, "opened, " + std::to_string(kAppended.size()) + " records");
  const std::string written = AsOrdinaryUser([&] { return TryOpen(path_, true); });
  EXPECT_TRUE(Contains(written, "history " + path_ + ": the file is read-only")) << written;
  const std::string fresh = dir_.File("new.db");
  const std::string created = AsOrdinaryUser([&] { return TryOpen(fresh, true); });
  EXPECT_TRUE(Contains(
      created, "history " + fresh + ": cannot open: cannot create the file in " + dir_.Path()))
      << created;
  // SQLite's own words for this failure would send the user looking for a broken disk.
  EXPECT_FALSE(Contains(created, "disk I/O error")) << created;

  // A file the user may write, in a folder it may not write in, has nowhere for its log.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_write);
  const std::string beside = AsOrdinaryUser([&] { return TryOpen(path_, true); });
  EXPECT_TRUE(Contains(beside, "cannot write in " + dir_.Path())) << beside;
}

// Creating the tables and the identity is a race when several hosts start together. Each round
// lets four processes open one path that does not exist yet, and all of them must succeed and
// report the same identity.
TEST_F(HistoryTest, TwoHostsStartingOnAFreshFileBothOpenIt) {
  constexpr int kRounds = 20, kHosts = 4;
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir_.File("fresh" + std::to_string(round) + ".db");
    // Two pipes: `go` holds the children back until the parent closes it, and `results` carries
    // one line from each child to the parent.
    int go[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int h = 0; h < kHosts; ++h) {
      const pid_t pid = fork();
      if (pid == 0) {
        // The child's own copy of the write end has to go. While any copy is open the read below
        // never sees the end of the pipe, and the child would wait for itself.
        close(go[1]);
        char c;
        const ssize_t started = read(go[0], &c, 1);  // all start together when the pipe closes
        (void)started;
        std::string error;
        const auto store = HistoryStore::Open(path, error);
        // One line in a single write. Writes this short go into a pipe whole, so the lines of the
        // children do not mix.
        const std::string line = (store ? "ok " + store->HistoryId() : error) + "\n";
        const ssize_t ignored = write(results[1], line.data(), line.size());
        (void)ignored;
        // Leaves without running the exit handlers or flushing the buffers that were copied from
        // the parent by fork. The store is not closed either, as in a process that was killed.
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // The loop below ends when the last write end is closed, so the parent must give up its own
    // copy.
    close(results[1]);
    // Starts the children. It comes after the last fork, so that all four are there to compete.
    close(go[1]);
    std::string out;
    char buffer[1024];
    ssize_t n;
    while ((n = read(results[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
    }
    close(results[0]);
    // Waits only after the pipe has been read to its end; a child blocked on a full pipe would
    // otherwise never exit.
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    std::istringstream lines(out);
    std::string line;
    std::set<std::string> identities;  // one: the file is made once, by whichever was first
    while (std::getline(lines, line)) {
      // Any line that does not start with "ok " is an error text from opening and counts as a
      // failure.
      if (line.rfind("ok ", 0) == 0) {
        identities.insert(line.substr(3));
        continue;
      }
      ++failures;
      if (first_failure.empty()) first_failure = line;
    }
    // No identity means that no child got the file open, and two mean that a second child replaced
    // what the first had made. It also makes the dereference below valid.
    ASSERT_EQ(identities.size(), 1u) << "round " << round;
    EXPECT_TRUE(LooksLikeARandomUuid(*identities.begin())) << *identities.begin();
  }
  EXPECT_EQ(failures, 0) << first_failure;
}

TEST_F(HistoryTest, ACorruptFileGivesAnErrorNotACrash) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    // 200 rows of 500 bytes make at least 100,000 bytes, so the 24,576 bytes overwritten from
    // offset 8192 on lie inside the file. The store is closed first, which moves the log into the
    // file; otherwise good pages in the log could hide the damage.
    const Bytes payload(500, 0xab);
    for (int i = 0; i < 200; ++i) AppendOrFail(*store, "t", 1, i, payload);
  }
  {
    // Overwrite whole pages in the middle of the file, headers of the b-tree pages included.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.good());
    file.seekp(4096 * 2);
    const std::string garbage(4096 * 6, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }
  std::string error;
  auto store = HistoryStore::Open(path_, error);
  // Either outcome is accepted, a refusal to open or a failure while reading. What is required is
  // an error that names the file.
  if (store != nullptr) {
    Collect(*store, std::nullopt, error);
  }
  EXPECT_FALSE(error.empty()) << "the damage went unnoticed";
  EXPECT_TRUE(Contains(error, path_)) << error;
}

// Binds a good row to "INSERT INTO records(time, data_id, record_id, bytes)"; the cases
// then replace one column with what an edit of the file could leave there.
void BindGoodRecord(sqlite3_stmt* s) {
  // The null last argument tells SQLite not to copy the data, so it must live until the statement
  // has run. A literal does, and so does the static array below.
  sqlite3_bind_text(s, 1, "2026-12-18T13:45:01", -1, nullptr);
  sqlite3_bind_int64(s, 2, 300);
  sqlite3_bind_int64(s, 3, 5112);
  static const unsigned char kBytes[] = {0x2c, 0x01};
  sqlite3_bind_blob(s, 4, kBytes, sizeof kBytes, nullptr);
}

struct EditedRecordCase {
  const char* name;
  std::function<void(sqlite3_stmt*)> edit;
  const char* error_part;  // empty: the row is valid and must be read
};

void PrintTo(const EditedRecordCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface and not TestWithParam, since HistoryTest already brings the GoogleTest
// base class.
class EditedRecord : public HistoryTest, public ::testing::WithParamInterface<EditedRecordCase> {};

// The columns of a SQLite table do not refuse other types, so an edit can leave anything in them.
// Values at the edge of the range must be read, and values past it must be refused by an error
// that names the column.
TEST_P(EditedRecord, IsReadOrRefusedWithAnErrorNamingTheColumn) {
  const EditedRecordCase& c = GetParam();
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    AppendOrFail(*store, "first", 1, 1, {1});
  }
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Ok());
    // The good values are bound first and the case then binds one of them again, so that a single
    // column is unusual.
    ASSERT_TRUE(raw.Run("INSERT INTO records(time, data_id, record_id, bytes) VALUES(?, ?, ?, ?)",
                        [&](sqlite3_stmt* s) {
                          BindGoodRecord(s);
                          c.edit(s);
                        }));
    // Gives a row with the right types a matching checksum. An out-of-range number can then be
    // refused for nothing but its range.
    raw.Seal(2);
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  std::vector<StoredRecord> seen;
  const bool ok = store->ForEachRecord(
      std::nullopt,
      [&](const StoredRecord& r) {
        seen.push_back(r);
        return true;
      },
      error);
  if (std::string(c.error_part).empty()) {
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(seen.size(), 2u);
  } else {
    EXPECT_FALSE(ok);
    ASSERT_EQ(seen.size(), 1u) << "the good record before the edited one is still visited";
    EXPECT_TRUE(Contains(error, "record 2")) << error;
    EXPECT_TRUE(Contains(error, c.error_part)) << error;
  }
  // A visit that ended in an error must not leave the store unable to write.
  AppendOrFail(*store, "after", 1, 2, {2});
}

// Both sides of each limit are tried: data_id 4294967295 is read and 4294967296 refused, and
// record_id is taken down to INT32_MIN and refused at INT32_MAX + 1. The text "abc" stays text in
// an INTEGER column and 1.5 stays a real number, so both reach the reader as they are.
INSTANTIATE_TEST_SUITE_P(
    Columns, EditedRecord,
    ::testing::Values(
        EditedRecordCase{"DataIdZero", [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, 0); }, ""},
        EditedRecordCase{"DataIdMax", [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, UINT32_MAX); },
                         ""},
        EditedRecordCase{"RecordIdMin",
                         [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 3, INT32_MIN); }, ""},
        EditedRecordCase{"EmptyBytes", [](sqlite3_stmt* s) { sqlite3_bind_zeroblob(s, 4, 0); }, ""},
        EditedRecordCase{"DataIdNegative", [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, -1); },
                         "data_id"},
        EditedRecordCase{"DataIdTooLarge",
                         [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, int64_t{UINT32_MAX} + 1); },
                         "data_id"},
        EditedRecordCase{"DataIdText",
                         [](sqlite3_stmt* s) { sqlite3_bind_text(s, 2, "abc", -1, nullptr); },
                         "data_id"},
        EditedRecordCase{"DataIdReal", [](sqlite3_stmt* s) { sqlite3_bind_double(s, 2, 1.5); },
                         "data_id"},
        EditedRecordCase{"RecordIdTooLarge",
                         [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 3, int64_t{INT32_MAX} + 1); },
                         "record_id"},
        EditedRecordCase{"TimeBytes",
                         [](sqlite3_stmt* s) { sqlite3_bind_blob(s, 1, "t", 1, nullptr); },
                         "time holds bytes"},
        EditedRecordCase{"BytesText",
                         [](sqlite3_stmt* s) { sqlite3_bind_text(s, 4, "2c01", -1, nullptr); },
                         "bytes holds text"},
        EditedRecordCase{"BytesInteger", [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 4, 42); },
                         "bytes holds an integer"}),
    [](const ::testing::TestParamInfo<EditedRecordCase>& param_info) {
      return param_info.param.name;
    });

struct EditedCacheCase {
  const char* name;
  std::function<void(sqlite3_stmt*)> bind_bytes;
  const char* error_part;
};

void PrintTo(const EditedCacheCase& c, std::ostream* os) { *os << c.name; }

class EditedCache : public HistoryTest, public ::testing::WithParamInterface<EditedCacheCase> {};

TEST_P(EditedCache, BytesOfTheWrongTypeAreAnError) {
  // Opened and closed once to create the tables that the raw insert needs.
  ASSERT_NE(OpenStore(), nullptr);
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Run("INSERT INTO record_cache(data_id, record_id, bytes) VALUES(300, 5, ?)",
                        GetParam().bind_bytes));
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  // Nothing is returned here, just as for a missing entry; the error text is what tells the two
  // apart.
  EXPECT_EQ(store->LoadCache(300, 5, error), std::nullopt);
  EXPECT_TRUE(Contains(error, "data_id 300, record_id 5")) << error;
  EXPECT_TRUE(Contains(error, GetParam().error_part)) << error;

  const Bytes fixed = {7};
  // Saving over the bad entry must repair it, or one edited row would keep the cache of that
  // record unusable for good.
  ASSERT_TRUE(store->SaveCache(300, 5, fixed.data(), fixed.size(), error)) << error;
  EXPECT_EQ(store->LoadCache(300, 5, error), fixed);
}

INSTANTIATE_TEST_SUITE_P(
    Types, EditedCache,
    ::testing::Values(
        EditedCacheCase{"Text",
                        [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "2c01", -1, nullptr); },
                        "holds text"},
        EditedCacheCase{"Integer", [](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, 42); },
                        "holds an integer"},
        EditedCacheCase{"Real", [](sqlite3_stmt* s) { sqlite3_bind_double(s, 1, 0.5); },
                        "holds a real number"}),
    [](const ::testing::TestParamInfo<EditedCacheCase>& param_info) {
      return param_info.param.name;
    });

}  // namespace

namespace {

// A column of the second of three stored rows, changed behind the store's back.
struct DamagedRowCase {
  const char* name;
  const char* update;  // SQL run on row 2
};

void PrintTo(const DamagedRowCase& c, std::ostream* os) { *os << c.name; }

class DamagedRow : public HistoryTest, public ::testing::WithParamInterface<DamagedRowCase> {};

// Reads the same damaged file in both ways. The strict visit stops at row 2 with an error; the
// visit with a damage callback reports row 2 and goes on to row 3.
TEST_P(DamagedRow, IsReportedAndSkippedNeverPassedAsData) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    AppendOrFail(*store, "2026-12-18T13:45:01", 300, 5112, {0x2c, 0x01, 0x00});
    AppendOrFail(*store, "2026-12-18T13:45:02", 300, 5112, {0x2c, 0x01, 0x01});
    AppendOrFail(*store, "2026-12-18T13:45:03", 300, 5112, {0x2c, 0x01, 0x02});
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Run(GetParam().update));
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  const auto strict = Collect(*store, std::nullopt, error);
  EXPECT_EQ(strict.size(), 1u);
  EXPECT_TRUE(Contains(error, "record 2: does not match its checksum")) << error;

  std::vector<int64_t> seen, damaged;
  // The first list takes the ids passed as records, the second those passed as damaged. Row 2 must
  // be in the second alone.
  error.clear();
  // Returning true from the damage callback continues the visit, and the call as a whole then
  // succeeds although a row was bad.
  EXPECT_TRUE(store->ForEachRecord(
      300u, [&](const StoredRecord& r) { return seen.push_back(r.id), true; },
      [&](int64_t id, const std::string&) { return damaged.push_back(id), true; }, error))
      << error;
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(damaged, (std::vector<int64_t>{2}));
}

// Each case changes one column the checksum covers, or the checksum itself. SQLite has no
// exclusive or, so (crc | 1) - (crc & 1) flips the lowest bit: 6 becomes 7 - 0 = 7, and 7 becomes
// 7 - 1 = 6. A missing checksum or time counts as a mismatch too, not as a row without protection.
INSTANTIATE_TEST_SUITE_P(
    Columns, DamagedRow,
    ::testing::Values(
        DamagedRowCase{"Time", "UPDATE records SET time = '2026-12-18T13:45:12' WHERE id = 2"},
        DamagedRowCase{"UnixTime", "UPDATE records SET unix_time = unix_time + 1 WHERE id = 2"},
        DamagedRowCase{"RecordId", "UPDATE records SET record_id = 5113 WHERE id = 2"},
        DamagedRowCase{"Bytes", "UPDATE records SET bytes = x'2c0103' WHERE id = 2"},
        DamagedRowCase{"Checksum", "UPDATE records SET crc = (crc | 1) - (crc & 1) WHERE id = 2"},
        DamagedRowCase{"NoChecksum", "UPDATE records SET crc = NULL WHERE id = 2"},
        DamagedRowCase{"NoUnixTime", "UPDATE records SET unix_time = NULL WHERE id = 2"}),
    [](const ::testing::TestParamInfo<DamagedRowCase>& param_info) {
      return param_info.param.name;
    });

// Row 2 was taken under 301 and now says 300. A listing of 300 meets it but finds the checksum
// wrong, and a listing of 301 no longer finds it, so neither may pass it on as data.
TEST_F(HistoryTest, ADamagedDataIdIsNeitherListedUnderItNorUnderTheOther) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    AppendOrFail(*store, "t1", 300, 5112, {1});
    AppendOrFail(*store, "t2", 301, 5112, {2});
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Run("UPDATE records SET data_id = 300 WHERE id = 2"));
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  for (const uint32_t data_id : {300u, 301u}) {
    std::string error;
    int listed = 0;
    EXPECT_TRUE(store->ForEachRecord(
        data_id, [&](const StoredRecord& r) { return listed += r.id == 2, true; },
        [](int64_t, const std::string&) { return true; }, error));
    EXPECT_EQ(listed, 0) << data_id;
  }
}

// The last update leaves bytes and checksum alone and changes the key. It shows that the checksum
// covers the key as well, so an entry moved to another record is not taken for that record's.
TEST_F(HistoryTest, ACachedRecordThatDoesNotMatchItsChecksumIsNotHandedOut) {
  const Bytes bytes = {1, 2, 3, 4};
  for (const char* update :
       {"UPDATE record_cache SET bytes = x'01020304ff'",
        "UPDATE record_cache SET crc = (crc | 256) - (crc & 256)",
        "UPDATE record_cache SET crc = NULL", "UPDATE record_cache SET record_id = 5113"}) {
    SCOPED_TRACE(update);
    // Starts each round from a new file, so the damage of one round does not carry over to the
    // next.
    std::remove(path_.c_str());
    {
      auto store = OpenStore();
      ASSERT_NE(store, nullptr);
      std::string error;
      ASSERT_TRUE(store->SaveCache(300, 5112, bytes.data(), bytes.size(), error)) << error;
      RawDatabase raw(path_);
      ASSERT_TRUE(raw.Run(update));
    }
    auto store = OpenStore();
    std::string error;
    // The moved entry can be found only under its new key, so that case has to ask for 5113.
    const int record_id = Contains(update, "5113") ? 5113 : 5112;
    EXPECT_EQ(store->LoadCache(300, record_id, error), std::nullopt);
    EXPECT_TRUE(Contains(error, "does not match its checksum")) << error;
  }
}

// The tables and identity of a history file as the first host wrote it.
void WriteSchema1File(const std::string& path) {
  RawDatabase raw(path);
  ASSERT_TRUE(raw.Ok());
  // Given one by one because Run executes a single statement. Of the four rows, the third has a
  // time that cannot be read and the fourth has text where bytes belong; an upgrade that stops at
  // either would lose the history.
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "CREATE TABLE records(id INTEGER PRIMARY KEY, time TEXT NOT NULL,"
           " data_id INTEGER NOT NULL, record_id INTEGER NOT NULL, bytes BLOB NOT NULL)",
           "CREATE INDEX records_by_data_id ON records(data_id, id)",
           "CREATE TABLE record_cache(data_id INTEGER NOT NULL, record_id INTEGER NOT NULL,"
           " bytes BLOB NOT NULL, PRIMARY KEY(data_id, record_id)) WITHOUT ROWID",
           "PRAGMA application_id=1364351048",
           "PRAGMA user_version=1",
           "INSERT INTO records(time, data_id, record_id, bytes) VALUES"
           " ('2026-12-18T13:45:01', 300, 5112, x'2c01'),"
           " ('2026-12-18T13:45:02', 301, 5112, x'2d01'),"
           " ('not a time', 300, 5112, x'2c02'),"
           " ('2026-12-18T13:45:04', 300, 5112, 'text where bytes belong')",
           "INSERT INTO record_cache VALUES (300, 5112, x'2c02')",
       }) {
    ASSERT_TRUE(raw.Run(sql)) << sql;
  }
}

TEST_F(HistoryTest, ASchema1FileIsUpgradedWithoutLosingARow) {
  const char* saved_tz = std::getenv("TZ");
  // The text times of these rows carry no zone and are read as local time. With UTC set, 13:45:01
  // must come out as 1797601501 on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  WriteSchema1File(path_);
  std::string error;
  // A reader does not upgrade a file, so it has to refuse the old schema and say which one it met.
  EXPECT_EQ(HistoryStore::OpenForReading(path_, error), nullptr);
  EXPECT_TRUE(Contains(error, "schema 1")) << error;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    // Tells the schema the file had when it was opened, not the one it has after the upgrade.
    EXPECT_EQ(store->OpenedSchema(), 1);
  }
  RawDatabase raw(path_);
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.Text("SELECT count(*) FROM records"), "4") << "nothing is dropped";
  EXPECT_TRUE(LooksLikeARandomUuid(raw.Text("SELECT history_id FROM history_identity")))
      << "the upgrade gives the file its identity";
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  std::vector<StoredRecord> seen;
  std::vector<int64_t> damaged;
  EXPECT_TRUE(store->ForEachRecord(
      std::nullopt, [&](const StoredRecord& r) { return seen.push_back(r), true; },
      [&](int64_t id, const std::string&) { return damaged.push_back(id), true; }, error));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].time, "2026-12-18T13:45:01");
  EXPECT_EQ(seen[0].unix_time, 1797601501);
  EXPECT_EQ(seen[0].bytes, (Bytes{0x2c, 0x01}));
  EXPECT_EQ(seen[1].data_id, 301u);
  EXPECT_EQ(seen[1].unix_time, 1797601502);
  EXPECT_EQ(seen[2].time, "not a time");
  EXPECT_EQ(seen[2].unix_time, 0) << "a time that cannot be read is kept as 0";
  EXPECT_EQ(damaged, std::vector<int64_t>{4}) << "a row of the wrong type stays unusable";
  // The cache entry was written without a checksum. That it can be loaded shows the upgrade gave
  // it one.
  EXPECT_EQ(store->LoadCache(300, 5112, error), (Bytes{0x2c, 0x02})) << error;
  // The zone belongs to the whole process, so it is put back for the tests that run after this
  // one.
  if (saved_tz != nullptr) {
    setenv("TZ", saved_tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Writing to a damaged file could make it worse, so a host may not open it for that. Its rows may
// still be sound, so reading goes on and the damage is told through Damage().
TEST_F(HistoryTest, AFileThatFailsTheQuickCheckIsNotWrittenButCanBeRead) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    // The data_ids are 1, 2 and 3 with 100 rows each, which is where the count for data_id 2 comes
    // from.
    for (int i = 0; i < 300; ++i) AppendOrFail(*store, "t", 1 + i % 3, 5112, Bytes(100, 7));
  }
  int64_t index_page = 0;
  {
    RawDatabase raw(path_);
    // SQLite places the pages as the file grows, so the root page of the index is looked up and
    // not assumed.
    index_page = std::stoll(
        raw.Text("SELECT rootpage FROM sqlite_schema WHERE name = 'records_by_data_id'"));
  }
  {
    // The index's root page says it is a table leaf: the index no longer holds together.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1, so page 5 starts at byte 4 * 4096 = 16384. The first byte of a
    // b-tree page says what kind of page it is.
    file.seekp((index_page - 1) * 4096);
    file.put('\x0d');
  }
  std::string error;
  EXPECT_EQ(HistoryStore::Open(path_, error), nullptr);
  EXPECT_TRUE(Contains(error, "the database is damaged")) << error;
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_FALSE(store->Damage().empty());
  int listed = 0;
  EXPECT_TRUE(store->ForEachRecord(
      2u, [&](const StoredRecord&) { return ++listed, true; },
      [](int64_t, const std::string&) { return true; }, error));
  EXPECT_EQ(listed, 100) << "the listing reads the table, not the damaged index";

  // A reader beside the polling host skips the check: it opens at once, damage unseen.
  auto unchecked = HistoryStore::OpenForReading(path_, error, HistoryStore::OpenCheck::kNone);
  ASSERT_NE(unchecked, nullptr) << error;
  EXPECT_TRUE(unchecked->Damage().empty());
}

// A history file as the hosts before the identity wrote it: schema 2 without
// history_identity, one sealed record and a cache entry.
void WriteSchema2FileWithoutIdentity(const std::string& path) {
  RawDatabase raw(path);
  ASSERT_TRUE(raw.Ok());
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "CREATE TABLE records(id INTEGER PRIMARY KEY, time TEXT NOT NULL,"
           " data_id INTEGER NOT NULL, record_id INTEGER NOT NULL, bytes BLOB NOT NULL,"
           " unix_time INTEGER, crc INTEGER)",
           "CREATE INDEX records_by_data_id ON records(data_id, id)",
           "CREATE TABLE record_cache(data_id INTEGER NOT NULL, record_id INTEGER NOT NULL,"
           " bytes BLOB NOT NULL, crc INTEGER, PRIMARY KEY(data_id, record_id)) WITHOUT ROWID",
           "PRAGMA application_id=1364351048",
           "PRAGMA user_version=2",
           "INSERT INTO records(time, data_id, record_id, bytes) VALUES"
           " ('2026-12-18T13:45:01', 300, 5112, x'2c01')",
       }) {
    ASSERT_TRUE(raw.Run(sql)) << sql;
  }
  // Without a time and a checksum the row would count as damaged, and the test would fail for that
  // and not for the missing identity.
  raw.Seal(1);
}

TEST_F(HistoryTest, EachNewDatabaseHasItsOwnIdentityKeptInTheFile) {
  std::string first;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    first = store->HistoryId();
    EXPECT_TRUE(LooksLikeARandomUuid(first)) << first;
    RawDatabase raw(path_);
    EXPECT_EQ(raw.Text("SELECT history_id FROM history_identity WHERE id = 1"), first);
    EXPECT_EQ(raw.Text("PRAGMA user_version"), "2");
  }
  // The previous store was closed at the end of the block, so this one has to take the identity
  // from the file.
  EXPECT_EQ(OpenStore()->HistoryId(), first) << "opened again, it is the same database";
  std::string error;
  auto reader = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->HistoryId(), first);
  // Closed before the file is deleted, so that no connection still holds the old database.
  reader.reset();

  // Made again from nothing (a new card, a deleted file): its rows start at 1 again, and
  // only its identity tells them from the old ones.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  auto fresh = OpenStore();
  ASSERT_NE(fresh, nullptr);
  AppendOrFail(*fresh, "2026-12-18T13:45:01", 300, 5112, {1});
  // The new file starts at id 1 like the old one, so an id alone does not say which database a row
  // came from.
  EXPECT_EQ(fresh->LastAppendedId(), 1);
  EXPECT_TRUE(LooksLikeARandomUuid(fresh->HistoryId()));
  EXPECT_NE(fresh->HistoryId(), first);
}

// The identity came without a new schema number. The file is at schema 2 before and after, so
// OpenedSchema does not show that something was added.
TEST_F(HistoryTest, AFileOfAnOlderHostGetsItsIdentityWhenAPollingHostOpensIt) {
  WriteSchema2FileWithoutIdentity(path_);
  std::string error;
  {
    auto reader = HistoryStore::OpenForReading(path_, error);
    ASSERT_NE(reader, nullptr) << error;
    // A reader may not write, so it gives an empty identity and does not make one up that would be
    // gone when it closes.
    EXPECT_EQ(reader->HistoryId(), "");
    EXPECT_EQ(Collect(*reader, std::nullopt, error).size(), 1u) << error;
  }
  {
    RawDatabase raw(path_);
    EXPECT_EQ(raw.Text("SELECT count(*) FROM sqlite_schema WHERE name = 'history_identity'"), "0")
        << "reading changes nothing";
  }
  std::string id;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->OpenedSchema(), 2);
    id = store->HistoryId();
    EXPECT_TRUE(LooksLikeARandomUuid(id)) << id;
    const auto records = Collect(*store, std::nullopt, error);
    ASSERT_EQ(records.size(), 1u) << error;
    EXPECT_EQ(records[0].bytes, (Bytes{0x2c, 0x01}));
    AppendOrFail(*store, "2026-12-18T13:45:02", 300, 5112, {0x2d});
    EXPECT_EQ(store->LastAppendedId(), 2) << "the rows go on from where they were";
  }
  RawDatabase raw(path_);
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.Text("SELECT history_id FROM history_identity"), id);
  EXPECT_EQ(OpenStore()->HistoryId(), id) << "made once, not at every start";
}

struct EditedIdentityCase {
  const char* name;
  const char* update;
};

void PrintTo(const EditedIdentityCase& c, std::ostream* os) { *os << c.name; }

class EditedIdentity : public HistoryTest,
                       public ::testing::WithParamInterface<EditedIdentityCase> {};

// An identity that was changed cannot be trusted to name this database, so a writer refuses the
// file and does not replace the value. A reader reports no identity but still lists the rows,
// which are not affected.
TEST_P(EditedIdentity, IsRefusedForWritingAndTheFileStillListed) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    AppendOrFail(*store, "2026-12-18T13:45:01", 300, 5112, {1});
  }
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Run(GetParam().update)) << GetParam().update;
  }
  std::string error;
  EXPECT_EQ(HistoryStore::Open(path_, error), nullptr);
  EXPECT_TRUE(Contains(error, path_)) << error;
  EXPECT_TRUE(Contains(error, "history_identity")) << error;
  auto reader = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->HistoryId(), "");
  EXPECT_EQ(Collect(*reader, std::nullopt, error).size(), 1u) << error;
}

// One value is no UUID at all, and the others are a real one slightly changed. The shape is
// strict: capitals, a missing first digit and the same characters stored as bytes are all refused.
INSTANTIATE_TEST_SUITE_P(
    Identities, EditedIdentity,
    ::testing::Values(
        EditedIdentityCase{"NotAUuid", "UPDATE history_identity SET history_id = 'site 7'"},
        EditedIdentityCase{"CapitalLetters",
                           "UPDATE history_identity SET history_id = upper(history_id)"},
        EditedIdentityCase{"OneDigitShort",
                           "UPDATE history_identity SET history_id = substr(history_id, 2)"},
        EditedIdentityCase{"AnInteger", "UPDATE history_identity SET history_id = 7"},
        EditedIdentityCase{"Bytes",
                           "UPDATE history_identity SET history_id = CAST(history_id AS BLOB)"}),
    [](const ::testing::TestParamInfo<EditedIdentityCase>& param_info) {
      return param_info.param.name;
    });

// A missing row differs from a wrong one: nothing in the file contradicts a new identity, so
// opening for writing makes one. It is a new random value and not the old one.
TEST_F(HistoryTest, AnIdentityDeletedByHandIsMadeAfresh) {
  std::string first;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    first = store->HistoryId();
  }
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Run("DELETE FROM history_identity"));
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(LooksLikeARandomUuid(store->HistoryId()));
  EXPECT_NE(store->HistoryId(), first);
}

}  // namespace

namespace {

// The reads the uplink asks of the store, on the rows of kAppended with three of them
// edited behind the store's back.
TEST_F(HistoryTest, RowsAreReadBetweenBoundsUpToALimitEachWithItsFault) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (const Appended& a : kAppended)
      AppendOrFail(*store, a.time, a.data_id, a.record_id, a.bytes);
    RawDatabase raw(path_);
    // Three kinds of damage in a row: text where a number belongs, a record_id one past INT32_MAX,
    // and bytes that no longer fit the checksum.
    ASSERT_TRUE(raw.Run("UPDATE records SET data_id = 'x' WHERE id = 2"));
    ASSERT_TRUE(raw.Run("UPDATE records SET record_id = 2147483648 WHERE id = 3"));
    ASSERT_TRUE(raw.Run("UPDATE records SET bytes = x'43' WHERE id = 4"));
  }
  std::string error;
  auto store = HistoryStore::OpenExisting(path_, "the tests", error);
  ASSERT_NE(store, nullptr) << error;
  // Both bounds are exclusive, so after 1 and before 4 gives rows 2 and 3, and after 3 and before
  // 4 gives none. The limit keeps the lowest ids. The extreme bounds and SIZE_MAX must mean no
  // limit and not wrap.
  const struct {
    int64_t after, before;
    size_t limit;
    std::vector<int64_t> ids;
  } kRanges[] = {
      {0, INT64_MAX, 10, {1, 2, 3, 4, 5}},
      {1, 4, 10, {2, 3}},
      {0, INT64_MAX, 2, {1, 2}},
      {INT64_MIN, INT64_MAX, SIZE_MAX, {1, 2, 3, 4, 5}},
      {5, INT64_MAX, 10, {}},
      {3, 4, 10, {}},
  };
  std::vector<CheckedRecord> rows;
  for (const auto& range : kRanges) {
    // The vector is used again for each range, so it must hold the rows of this call alone.
    ASSERT_TRUE(store->ReadRows(range.after, range.before, range.limit, rows, error)) << error;
    std::vector<int64_t> ids;
    for (const CheckedRecord& row : rows) ids.push_back(row.record.id);
    EXPECT_EQ(ids, range.ids) << "after " << range.after << ", before " << range.before
                              << ", limit " << range.limit;
  }
  ASSERT_TRUE(store->ReadRows(0, INT64_MAX, 10, rows, error)) << error;
  ASSERT_EQ(rows.size(), 5u);
  // Rows 2 and 3 were not sealed after the edit. The fault named is still that of the column,
  // which says more than a checksum that does not match.
  const RowFault kFaults[] = {RowFault::kNone, RowFault::kDataId, RowFault::kRecordId,
                              RowFault::kChecksum, RowFault::kNone};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].fault, kFaults[i]) << "row " << i + 1;
    if (kFaults[i] == RowFault::kNone) {
      EXPECT_EQ(rows[i].why, "");
    } else {
      EXPECT_TRUE(Contains(rows[i].why, "history " + path_ + ": record " + std::to_string(i + 1)))
          << rows[i].why;
    }
  }
  // Only the sound rows are compared, the first and the fifth; the fields of a row with a fault
  // are not to be relied on.
  std::vector<StoredRecord> sound = {rows[0].record, rows[4].record};
  ExpectSameRecords(sound, {0, 4});
  EXPECT_EQ(rows[4].record.unix_time, kUnixTime);
}

TEST_F(HistoryTest, TheLastRowAndTheFirstRowNotAmongTheOnesGiven) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::string error;
  int64_t last = -1;
  std::optional<int64_t> first;
  // An empty table gives 0, which is below the ids handed out. The -1 set before shows that the
  // call wrote it.
  ASSERT_TRUE(store->LastRowId(last, error)) << error;
  EXPECT_EQ(last, 0);
  ASSERT_TRUE(store->FirstRowNotAmong(0, {}, first, error)) << error;
  EXPECT_EQ(first, std::nullopt);
  for (int i = 1; i <= 6; ++i) AppendOrFail(*store, "t", 300, 5112, {1});
  {
    RawDatabase raw(path_);
    // Leaves a gap, since ids are not without holes once old rows have been deleted.
    ASSERT_TRUE(raw.Run("DELETE FROM records WHERE id IN (3, 4)"));
  }
  ASSERT_TRUE(store->LastRowId(last, error)) << error;
  EXPECT_EQ(last, 6);
  // Rows 1, 2, 5 and 6 are left.
  const struct {
    int64_t after;
    std::vector<int64_t> skip;
    std::optional<int64_t> first;
  } kCases[] = {
      {0, {}, 1},
      {0, {1, 2}, 5},        // rows gone are neither among them nor found
      {0, {1, 2, 3, 4}, 5},  // nor are rows given that are gone
      {1, {1, 2}, 5},        // a row at or below `after` changes nothing
      {2, {5}, 6},
      {0, {2, 5}, 1},
      {0, {1, 2, 5, 6}, std::nullopt},
      {6, {}, std::nullopt},
      {INT64_MIN, {1}, 2},
      {INT64_MAX, {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(store->FirstRowNotAmong(c.after, c.skip, first, error)) << error;
    EXPECT_EQ(first, c.first) << "after " << c.after << ", " << c.skip.size() << " given";
  }
}

TEST_F(HistoryTest, TheRowsAreCountedOnAConnectionOfTheirOwn) {
  std::string error;
  // Set to 99 so that a count of 0 is seen to have been written.
  uint64_t rows = 99;
  EXPECT_FALSE(HistoryStore::CountRecords(path_, rows, error));
  EXPECT_TRUE(Contains(error, "history " + path_ + ": no such file")) << error;
  EXPECT_FALSE(std::filesystem::exists(path_)) << "counting never makes a file";
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(HistoryStore::CountRecords(path_, rows, error)) << error;
  EXPECT_EQ(rows, 0u);
  for (const Appended& a : kAppended) AppendOrFail(*store, a.time, a.data_id, a.record_id, a.bytes);
  // Rows a transaction has not committed yet are not counted, and the count does not wait.
  ASSERT_TRUE(store->Begin(error)) << error;
  AppendOrFail(*store, "t", 300, 5112, {1});
  // The store holds an open write transaction at this point. With the write-ahead log the count
  // neither waits for it nor sees its row, so it is still 5, and 6 after the commit.
  ASSERT_TRUE(HistoryStore::CountRecords(path_, rows, error)) << error;
  EXPECT_EQ(rows, kAppended.size());
  ASSERT_TRUE(store->Commit(error)) << error;
  ASSERT_TRUE(HistoryStore::CountRecords(path_, rows, error)) << error;
  EXPECT_EQ(rows, kAppended.size() + 1);
}

// What a part of the host keeping its own tables in the file (the uplink) is refused.
TEST_F(HistoryTest, AnExistingHistoryIsOpenedOnlyWhenItIsThisHostsWithItsIdentity) {
  std::string error;
  // The second argument says who is opening the file, and the message repeats it.
  EXPECT_EQ(HistoryStore::OpenExisting(path_, "the tests", error), nullptr);
  EXPECT_TRUE(Contains(error, "history " + path_ + ": cannot open for the tests: ")) << error;
  EXPECT_FALSE(std::filesystem::exists(path_)) << "never made";

  std::ofstream(path_).close();
  EXPECT_EQ(HistoryStore::OpenExisting(path_, "the tests", error), nullptr);
  EXPECT_EQ(error, "history " + path_ + ": not this host's history database");
  {
    RawDatabase raw(path_);
    // A table named records is not enough for the file to count as this host's.
    ASSERT_TRUE(raw.Run("CREATE TABLE records(id INTEGER PRIMARY KEY)"));
  }
  EXPECT_EQ(HistoryStore::OpenExisting(path_, "the tests", error), nullptr);
  EXPECT_EQ(error, "history " + path_ + ": not this host's history database");
  // Removed so that the store below starts from nothing and not from the foreign table.
  std::filesystem::remove(path_);

  std::string id;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    id = store->HistoryId();
  }
  auto existing = HistoryStore::OpenExisting(path_, "the tests", error);
  ASSERT_NE(existing, nullptr) << error;
  EXPECT_EQ(existing->HistoryId(), id);
  existing.reset();
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Run("DELETE FROM history_identity"));
  }
  // A polling host would make a missing identity here. This way of opening does not, so the file
  // is refused until such a host has opened it.
  EXPECT_EQ(HistoryStore::OpenExisting(path_, "the tests", error), nullptr);
  EXPECT_EQ(error,
            "history " + path_ + ": the file has no identity yet (a polling host gives it one)");
  {
    RawDatabase raw(path_);
    // An identity that is there but is not a UUID is refused as well, with a message of its own.
    ASSERT_TRUE(raw.Run("INSERT INTO history_identity(id, history_id) VALUES(1, 'x')"));
  }
  EXPECT_EQ(HistoryStore::OpenExisting(path_, "the tests", error), nullptr);
  EXPECT_TRUE(Contains(error, "is not a UUID")) << error;
}

// The connection is hardened as the store's own are: a trigger or view added by hand
// does not run on it.
TEST_F(HistoryTest, AnExistingHistoryRunsNoTriggerOrViewAddedByHand) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    AppendOrFail(*store, "t", 300, 5112, {1});
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Run("CREATE TABLE side(x)"));
    // Fires on an insert into a table of no importance and would empty the history, so its running
    // shows in the number of rows.
    ASSERT_TRUE(raw.Run("CREATE TRIGGER wipe AFTER INSERT ON side BEGIN DELETE FROM records; END"));
    ASSERT_TRUE(raw.Run("CREATE VIEW every_record AS SELECT * FROM records"));
  }
  std::string error;
  auto store = HistoryStore::OpenExisting(path_, "the tests", error);
  ASSERT_NE(store, nullptr) << error;
  sqlite3* db = store->Connection();
  char* message = nullptr;
  const int inserted = sqlite3_exec(db, "INSERT INTO side VALUES(1)", nullptr, nullptr, &message);
  sqlite3_free(message);
  // Set back to null, because SQLite need not write a message when the next call succeeds, and the
  // same pointer would then be freed twice.
  message = nullptr;
  const int viewed =
      sqlite3_exec(db, "SELECT count(*) FROM every_record", nullptr, nullptr, &message);
  sqlite3_free(message);
  EXPECT_NE(viewed, SQLITE_OK) << "views are not run";
  EXPECT_EQ(inserted, SQLITE_OK) << "the table itself is written";
  uint64_t rows = 0;
  // Counted on a separate connection, so the answer does not depend on the settings of the one
  // under test.
  ASSERT_TRUE(HistoryStore::CountRecords(path_, rows, error)) << error;
  EXPECT_EQ(rows, 1u) << "the trigger did not run";
}

// A schema 2 file as hosts before the device names wrote it: two sealed rows and a cache.
void WriteSchema2FileWithoutDeviceNames(RawDatabase& raw) {
  // The identity is a fixed one, so that a test can tell whether opening the file kept it or made
  // another.
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "CREATE TABLE records(id INTEGER PRIMARY KEY, time TEXT NOT NULL,"
           " data_id INTEGER NOT NULL, record_id INTEGER NOT NULL, bytes BLOB NOT NULL,"
           " unix_time INTEGER, crc INTEGER)",
           "CREATE INDEX records_by_data_id ON records(data_id, id)",
           "CREATE TABLE record_cache(data_id INTEGER NOT NULL, record_id INTEGER NOT NULL,"
           " bytes BLOB NOT NULL, crc INTEGER, PRIMARY KEY(data_id, record_id)) WITHOUT ROWID",
           "CREATE TABLE history_identity(id INTEGER PRIMARY KEY CHECK(id = 1),"
           " history_id TEXT NOT NULL)",
           "INSERT INTO history_identity VALUES(1, '0f0e0d0c-0b0a-4908-8706-050403020100')",
           "PRAGMA application_id=1364351048",
           "PRAGMA user_version=2",
           "INSERT INTO records(time, data_id, record_id, bytes) VALUES"
           " ('2026-12-18T13:45:01', 300, 5112, x'2c01'),"
           " ('2026-12-18T13:45:02', 301, 5112, x'2d01')",
       }) {
    ASSERT_TRUE(raw.Run(sql)) << sql;
  }
  // Both rows get the same kUnixTime although their text times are a second apart, so one second's
  // range finds them both.
  raw.Seal(1);
  raw.Seal(2);
}

TEST_F(HistoryTest, AFileWithoutDeviceNamesGetsThemAndKeepsEveryRowAndChecksum) {
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Ok());
    WriteSchema2FileWithoutDeviceNames(raw);
  }
  std::string error;
  {
    // Read before any polling host opened it: the rows, no names.
    auto reader = HistoryStore::OpenForReading(path_, error);
    ASSERT_NE(reader, nullptr) << error;
    const std::vector<StoredRecord> rows = Collect(*reader, std::nullopt, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].device, "");
    // Filled beforehand to show that DeviceNames replaces what the vector holds, also when there
    // are no names to give.
    std::vector<std::string> names{"left over"};
    EXPECT_TRUE(reader->DeviceNames(names, error)) << error;
    EXPECT_TRUE(names.empty());
    // Picked by time and device before it has either index.
    RecordQuery by_time;
    // A range of one second: the start is taken and the end is not.
    by_time.since = kUnixTime;
    by_time.until = kUnixTime + 1;
    std::vector<int64_t> ids;
    const auto keep = [&](const StoredRecord& r) { return ids.push_back(r.id), true; };
    // Any damage reported here fails the test at once. The comma expression then returns true, so
    // the visit still goes on.
    const auto no_damage = [](int64_t, const std::string& why) {
      return ADD_FAILURE() << why, true;
    };
    EXPECT_TRUE(reader->ForEachRecord(by_time, keep, no_damage, error)) << error;
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2})) << "both were sealed as taken at kUnixTime";
    RecordQuery by_device;
    // The file has no device names at all yet, and asking for one must give no rows and not an SQL
    // error.
    by_device.device = "boiler";
    ids.clear();
    EXPECT_TRUE(reader->ForEachRecord(by_device, keep, no_damage, error)) << error;
    EXPECT_TRUE(ids.empty()) << "no row names a device";
  }
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->HistoryId(), "0f0e0d0c-0b0a-4908-8706-050403020100");
    const Bytes bytes{0x2c, 0x03};
    ASSERT_TRUE(store->Append("boiler", "2026-12-18T13:45:03", kUnixTime + 2, 300, 5112,
                              bytes.data(), bytes.size(), error))
        << error;
  }
  RawDatabase raw(path_);
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "2") << "older hosts still open the file";
  // The device column holds the number of a name and not the name itself: row 3 refers to name 1.
  // The older rows stay NULL, since nothing in the file says which device they came from.
  EXPECT_EQ(raw.Text("SELECT group_concat(id || ':' || ifnull(device, '-'), ' ') FROM records"),
            "1:- 2:- 3:1");
  auto reader = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  const std::vector<StoredRecord> rows = Collect(*reader, std::nullopt, error);
  EXPECT_EQ(error, "") << "the older rows' checksums still hold";
  ASSERT_EQ(rows.size(), 3u);
  const struct {
    int64_t id;
    const char* device;
    uint32_t data_id;
    Bytes bytes;
  } expected[] = {
      {1, "", 300, {0x2c, 0x01}}, {2, "", 301, {0x2d, 0x01}}, {3, "boiler", 300, {0x2c, 0x03}}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected[i].id);
    EXPECT_EQ(rows[i].device, expected[i].device) << "row " << rows[i].id;
    EXPECT_EQ(rows[i].data_id, expected[i].data_id);
    EXPECT_EQ(rows[i].bytes, expected[i].bytes);
  }
}

// An older host knows the tables and columns it made, and nothing more: its statements
// still run on a newer file, and what it writes reads back without a device.
TEST_F(HistoryTest, AnOlderHostStillReadsAndWritesANewerFile) {
  std::string error;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const Bytes bytes{0x2c, 0x01};
    ASSERT_TRUE(store->Append("boiler", "2026-12-18T13:45:01", kUnixTime, 300, 5112, bytes.data(),
                              bytes.size(), error))
        << error;
  }
  {
    RawDatabase raw(path_);
    ASSERT_TRUE(raw.Ok());
    EXPECT_EQ(raw.Text("PRAGMA user_version"), "2");
    // NOT INDEXED makes SQLite read the table itself. The text spells out the columns an older
    // host knows and does not mention the device.
    EXPECT_EQ(raw.Text("SELECT id || '|' || time || '|' || data_id || '|' || record_id || '|' ||"
                       " hex(bytes) || '|' || unix_time || '|' || crc FROM records NOT INDEXED"
                       " WHERE id > -1 AND data_id = 300 ORDER BY id"),
              "1|2026-12-18T13:45:01|300|5112|2C01|" + std::to_string(kUnixTime) + "|" +
                  std::to_string(RecordChecksum("2026-12-18T13:45:01", kUnixTime, 300, 5112,
                                                Bytes{0x2c, 0x01}.data(), 2)));
    // Time and checksum are placeholders; Seal then writes the pair an older host would have
    // stored.
    ASSERT_TRUE(
        raw.Run("INSERT INTO records(time, data_id, record_id, bytes, unix_time, crc)"
                " VALUES('2026-12-18T13:45:02', 300, 5112, x'2c02', 0, 0)"));
    raw.Seal(2);
  }
  auto reader = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  const std::vector<StoredRecord> rows = Collect(*reader, 300u, error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device, "boiler");
  EXPECT_EQ(rows[1].device, "") << "a row of an older host names no device";
}

// A device renamed in the site file: its older rows keep the name they were taken under.
TEST_F(HistoryTest, EachRowKeepsTheNameItsDeviceHadWhenItWasTaken) {
  std::string error;
  const struct {
    const char* device;
    uint32_t data_id;
  } appended[] = {{"boiler", 300}, {"pump", 301}, {"boiler", 300}, {"boiler \"north\", hall", 300},
                  {"pump", 301},   {"", 302}};
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (const auto& a : appended) {
      const Bytes bytes{0x01};
      ASSERT_TRUE(store->Append(a.device, "2026-12-18T13:45:01", kUnixTime, a.data_id, 5112,
                                bytes.data(), bytes.size(), error))
          << error;
    }
  }
  auto reader = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  const std::vector<StoredRecord> rows = Collect(*reader, std::nullopt, error);
  ASSERT_EQ(rows.size(), std::size(appended)) << error;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].device, appended[i].device) << "row " << rows[i].id;
  }
  std::vector<std::string> names;
  ASSERT_TRUE(reader->DeviceNames(names, error)) << error;
  // The names come sorted and once each. The empty name of the last row is not among them, as it
  // means that no device is known.
  EXPECT_EQ(names, (std::vector<std::string>{"boiler", "boiler \"north\", hall", "pump"}));
  RawDatabase raw(path_);
  EXPECT_EQ(raw.Text("SELECT count(*) FROM devices"), "3") << "a name is kept once";
}

// A name first made in a transaction that is rolled back is made again by the next one.
TEST_F(HistoryTest, ANameMadeInARolledBackTransactionIsMadeAgain) {
  std::string error;
  const Bytes bytes{0x01};
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    // The name is stored inside this transaction, so the rollback removes it together with the
    // row.
    ASSERT_TRUE(store->Begin(error)) << error;
    ASSERT_TRUE(store->Append("boiler", "2026-12-18T13:45:01", kUnixTime, 300, 5112, bytes.data(),
                              bytes.size(), error))
        << error;
    store->Rollback();
    // If the store still remembered the number of the name from before the rollback, this row
    // would point at a name that is no longer in the file.
    ASSERT_TRUE(store->Append("boiler", "2026-12-18T13:45:02", kUnixTime, 300, 5112, bytes.data(),
                              bytes.size(), error))
        << error;
  }
  auto reader = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(reader, nullptr) << error;
  const std::vector<StoredRecord> rows = Collect(*reader, std::nullopt, error);
  ASSERT_EQ(rows.size(), 1u) << error;
  EXPECT_EQ(rows[0].device, "boiler");
}

// Picked by device or time on a file whose index by device is damaged, the rows still come
// from the table itself, in order of arrival.
TEST_F(HistoryTest, ADamagedFileIsPickedByDeviceThroughItsTable) {
  std::string error;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    const Bytes bytes(100, 7);
    // Every third row from id 1 on is the boiler's, 1, 4, 7 up to 298, which makes 100. The times
    // fall as the ids rise, so order of arrival and order of time are opposite and the first and
    // last id show which one was used.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(store->Append(i % 3 == 0 ? "boiler" : "pump", "t", kUnixTime + 300 - i, 1, 5112,
                                bytes.data(), bytes.size(), error))
          << error;
    }
  }
  int64_t index_page = 0;
  {
    RawDatabase raw(path_);
    index_page =
        std::stoll(raw.Text("SELECT rootpage FROM sqlite_schema WHERE name = 'records_by_device'"));
  }
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Marks the root page of the index as a page of another kind, which makes the quick check fail
    // while the table stays whole.
    file.seekp((index_page - 1) * 4096);
    file.put('\x0d');
  }
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_FALSE(store->Damage().empty());
  RecordQuery query;
  query.device = "boiler";
  std::vector<int64_t> ids;
  EXPECT_TRUE(store->ForEachRecord(
      query, [&](const StoredRecord& r) { return ids.push_back(r.id), true; },
      [](int64_t, const std::string&) { return true; }, error))
      << error;
  ASSERT_EQ(ids.size(), 100u) << "every row of the device, none lost to the damaged index";
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 298);
}

}  // namespace

namespace {

// Thinning evenly: the positions kept, worked out by hand from i * (rows - 1) / (limit - 1).
TEST(EvenPicks, KeepTheEndsAndSpreadTheRestEvenly) {
  // With 10 rows and a limit of 4 the picks are 0, 9/3, 18/3 and 27/3, that is 0, 3, 6, 9; with a
  // limit of 3 the middle one is 9/2, rounded down to 4. A limit of 1 would divide by zero, so it
  // keeps the last row. In the largest case 2 * (rows - 1) does not fit 64 bits, so the product
  // cannot simply be formed.
  const struct {
    uint64_t rows, limit;
    std::vector<uint64_t> picks;
  } cases[] = {
      {0, 5, {}},
      {3, 0, {}},
      {5, 5, {0, 1, 2, 3, 4}},
      {4, 10, {0, 1, 2, 3}},
      {10, 3, {0, 4, 9}},
      {10, 4, {0, 3, 6, 9}},
      {11, 3, {0, 5, 10}},
      {7, 2, {0, 6}},
      {10, 1, {9}},
      {10, 9, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
      // 60480 rows (a week at 10 s) to 3: the middle one is 60479 / 2 rounded down.
      {60480, 3, {0, 30239, 60479}},
      // Near the top of the range nothing wraps.
      {UINT64_MAX, 3, {0, UINT64_MAX / 2, UINT64_MAX - 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvenPicks(c.rows, c.limit), c.picks) << c.rows << " rows to " << c.limit;
  }
}

// Ten rows of "boiler" taken at kUnixTime + 0..9 but stored out of order, with rows of
// "pump" between them.
class ThinnedHistory : public HistoryTest {
 protected:
  void SetUp() override {
    // The base sets path_, which OpenStore needs, so it has to run first.
    HistoryTest::SetUp();
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    std::string error;
    // The order stored is not the order taken, so a result sorted by id would show. The two
    // devices take turns, so the boiler's rows have the odd ids 1 to 19.
    for (int offset : {5, 0, 9, 1, 8, 2, 7, 3, 6, 4}) {
      // The single byte repeats the offset, which lets Offsets check that a row's time and its
      // bytes belong together.
      const Bytes bytes{static_cast<unsigned char>(offset)};
      ASSERT_TRUE(store->Append("boiler", "t", kUnixTime + offset, 300, 5112, bytes.data(),
                                bytes.size(), error))
          << error;
      ASSERT_TRUE(store->Append("pump", "t", kUnixTime + offset, 301, 5112, bytes.data(),
                                bytes.size(), error))
          << error;
    }
  }

  // The offsets of the times of what ReadThinned gives, and the ids it reports damaged.
  std::vector<int64_t> Offsets(HistoryStore& store, int64_t since, int64_t until, uint64_t limit,
                               ThinnedRecords& out, std::vector<int64_t>* damaged = nullptr) {
    std::string error;
    EXPECT_TRUE(store.ReadThinned(
        "boiler", kUnixTime + since, kUnixTime + until, limit, out,
        [&](int64_t id, const std::string&) {
          if (damaged != nullptr) damaged->push_back(id);
          return true;
        },
        error))
        << error;
    std::vector<int64_t> offsets;
    for (const StoredRecord& r : out.records) {
      EXPECT_EQ(r.data_id, 300u) << "only the device's own rows";
      EXPECT_EQ(r.bytes, Bytes{static_cast<unsigned char>(r.unix_time - kUnixTime)});
      offsets.push_back(r.unix_time - kUnixTime);
    }
    return offsets;
  }
};

TEST_F(ThinnedHistory, PicksEvenlyInTheOrderTakenBetweenSinceAndUntil) {
  std::string error;
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  // `since` is taken, `until` is not, as `qrxhost history` takes them.
  const struct {
    int64_t since, until;
    uint64_t limit;
    std::vector<int64_t> offsets;
    uint64_t in_range;
    bool thinned;
  } cases[] = {
      {0, 10, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, false},
      {0, 10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, false},
      {0, 10, 3, {0, 4, 9}, 10, true},
      {0, 10, 4, {0, 3, 6, 9}, 10, true},
      {0, 10, 1, {9}, 10, true},
      {2, 5, 10, {2, 3, 4}, 3, false},
      {2, 9, 2, {2, 8}, 7, true},
      {-100, 1, 10, {0}, 1, false},
      {9, 100, 10, {9}, 1, false},
      {10, 20, 10, {}, 0, false},
      {5, 5, 10, {}, 0, false},
  };
  for (const auto& c : cases) {
    ThinnedRecords out;
    EXPECT_EQ(Offsets(*store, c.since, c.until, c.limit, out), c.offsets)
        << c.since << ".." << c.until << " limit " << c.limit;
    EXPECT_EQ(out.in_range, c.in_range) << c.since << ".." << c.until;
    EXPECT_EQ(out.thinned, c.thinned) << c.since << ".." << c.until << " limit " << c.limit;
  }
  ThinnedRecords none;
  // A device the file does not know gives an empty result and success.
  ASSERT_TRUE(store->ReadThinned(
      "nobody", kUnixTime, kUnixTime + 10, 10, none,
      [](int64_t, const std::string&) { return true; }, error));
  EXPECT_TRUE(none.records.empty());
}

TEST_F(ThinnedHistory, APickedRowThatFailsItsChecksumIsLeftOut) {
  {
    RawDatabase raw(path_);
    // The boiler's row taken at offset 4 (stored 10th: row 19).
    ASSERT_EQ(raw.Text("SELECT id FROM records WHERE data_id = 300 AND bytes = x'04'"), "19");
    // Flips the lowest bit of the checksum and leaves the row's data as it was.
    ASSERT_TRUE(raw.Run("UPDATE records SET crc = (crc | 1) - (crc & 1) WHERE id = 19"));
  }
  std::string error;
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  ThinnedRecords out;
  std::vector<int64_t> damaged;
  // Of ten rows the picks for a limit of 3 are the offsets 0, 4 and 9. The bad one at 4 is
  // reported and dropped, and no neighbour takes its place, so fewer rows than the limit come
  // back.
  EXPECT_EQ(Offsets(*store, 0, 10, 3, out, &damaged), (std::vector<int64_t>{0, 9}));
  EXPECT_EQ(damaged, (std::vector<int64_t>{19}));
  EXPECT_TRUE(out.thinned);
}

// A long range may hold far more rows than are returned, so the count and the picking must not
// read each record's bytes.
TEST_F(ThinnedHistory, CountsAndPicksThroughTheIndexByDeviceAndTime) {
  std::string error;
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  std::string plan;
  ASSERT_TRUE(store->ThinnedPlan(plan, error)) << error;
  // Both the count and the walk read the index alone, never the table, nor sort.
  EXPECT_TRUE(Contains(plan,
                       "COVERING INDEX records_by_device (device=? AND unix_time>? AND "
                       "unix_time<?); "))
      << plan;
  EXPECT_FALSE(Contains(plan, "TEMP B-TREE")) << plan;
  EXPECT_FALSE(Contains(plan, "SCAN")) << plan;
}

// A file whose index by device is damaged is still answered, from its table.
TEST_F(ThinnedHistory, ADamagedFileIsThinnedFromItsTable) {
  int64_t index_page = 0;
  {
    RawDatabase raw(path_);
    index_page =
        std::stoll(raw.Text("SELECT rootpage FROM sqlite_schema WHERE name = 'records_by_device'"));
  }
  {
    // The same damage as in the test by device: the index page claims to be of another kind.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((index_page - 1) * 4096);
    file.put('\x0d');
  }
  std::string error;
  auto store = HistoryStore::OpenForReading(path_, error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_FALSE(store->Damage().empty());
  ThinnedRecords out;
  // The same three rows as from a sound file. Read from the table they arrive out of order, so
  // they have to be put in order of time before the picks are made.
  EXPECT_EQ(Offsets(*store, 0, 10, 3, out), (std::vector<int64_t>{0, 4, 9}));
  EXPECT_EQ(out.in_range, 10u);
  EXPECT_TRUE(out.thinned);
}

}  // namespace
