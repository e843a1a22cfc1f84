#include "history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A second, plain connection to the file, as another tool editing it would have.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  bool Ok() const { return db_ != nullptr; }

  // Runs one statement; `bind` sets its parameters first.
  bool Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind = {}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    if (bind) bind(statement);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
  }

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

  std::unique_ptr<HistoryStore> OpenStore() {
    std::string error;
    auto store = HistoryStore::Open(path_, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  static void AppendOrFail(HistoryStore& store, const std::string& time, uint32_t data_id,
                           int record_id, const Bytes& bytes) {
    std::string error;
    ASSERT_TRUE(store.Append(time, data_id, record_id, bytes.data(), bytes.size(), error)) << error;
  }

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

const std::vector<Appended> kAppended = {
    {"2026-12-18T13:45:01", 300, 5112, {0x2c, 0x01}},
    {"2026-12-18T13:45:02", 301, 7, {}},
    {"2026-12-18T13:45:03", 300, 5113, {0x00, 0xff, 0x00}},
    {"2026-12-18T13:45:04", UINT32_MAX, -1, {0x42}},
    {"2026-12-18T13:45:05", 300, 5112, {0x2d, 0x01}},
};

void ExpectSameRecords(const std::vector<StoredRecord>& got, const std::vector<size_t>& which) {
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
  store->Rollback();
  store.reset();

  store = OpenStore();
  const auto records = Collect(*store, std::nullopt, error);
  ASSERT_EQ(records.size(), 1u) << error;
  EXPECT_EQ(records[0].bytes, kept);
  EXPECT_EQ(store->LoadCache(7, 5112, error), kept);
  store->Rollback();  // nothing open: harmless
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
  ExpectSameRecords(Collect(*store, 999u, error), {});
  EXPECT_EQ(error, "");

  int visited = 0;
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
  AppendOrFail(*store, "later", 1, 1, {9});
  EXPECT_EQ(Collect(*store, std::nullopt, error).size(), kAppended.size() + 1);
}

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
  EXPECT_EQ(store->LoadCache(301, 6, error), std::nullopt);
  EXPECT_EQ(error, "") << "a missing entry is not an error";

  RawDatabase raw(path_);
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw.Text("SELECT count(*) FROM record_cache"), "3");
}

TEST_F(HistoryTest, CachedBytesOfAnyLengthComeBackAsStored) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  for (const size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    Bytes bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + len);
    std::string error;
    ASSERT_TRUE(store->SaveCache(10, 1, bytes.data(), bytes.size(), error)) << error;
    const auto loaded = store->LoadCache(10, 1, error);
    ASSERT_TRUE(loaded.has_value()) << "length " << len << ": " << error;
    EXPECT_EQ(*loaded, bytes) << "length " << len;
  }
}

TEST_F(HistoryTest, UsesWriteAheadLoggingAndRecordsItsSchemaVersion) {
  ASSERT_NE(OpenStore(), nullptr);
  RawDatabase raw(path_);
  ASSERT_TRUE(raw.Ok());
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
}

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
        EXPECT_TRUE(writer->Append("t3", 1, 3, more.data(), more.size(), append_error))
            << append_error;
        return true;
      },
      error);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(visited, 2) << "a reading export sees the records of when it started";
  EXPECT_EQ(Collect(*reader, std::nullopt, error).size(), 4u);
}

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
  const char* error_part;
};

void PrintTo(const UnusableFileCase& c, std::ostream* os) { *os << c.name; }

class UnusableFile : public ::testing::TestWithParam<UnusableFileCase> {};

TEST_P(UnusableFile, IsAClearErrorNamingThePath) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = GetParam().make(dir);
  std::string error;
  EXPECT_EQ(HistoryStore::Open(path, error), nullptr);
  EXPECT_TRUE(Contains(error, path)) << error;
  EXPECT_TRUE(Contains(error, GetParam().error_part)) << error;
}

std::string WriteTextFile(const TempDir& dir) {
  const std::string path = dir.File("notes.db");
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 200; ++i) out << "this is a text file and not a database\n";
  return path;
}

std::string WriteForeignDatabase(const TempDir& dir) {
  const std::string path = dir.File("other.db");
  RawDatabase raw(path);
  raw.Run("CREATE TABLE accounts(name TEXT, balance INTEGER)");
  return path;
}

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

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFile,
    ::testing::Values(UnusableFileCase{"TextFile", WriteTextFile, "not a database"},
                      UnusableFileCase{"ForeignDatabase", WriteForeignDatabase, "another program"},
                      UnusableFileCase{"NewerSchema", WriteNewerSchema, "newer"},
                      UnusableFileCase{
                          "MissingDirectory",
                          [](const TempDir& dir) { return dir.File("no-such-dir/history.db"); },
                          "cannot open"}),
    [](const ::testing::TestParamInfo<UnusableFileCase>& param_info) {
      return param_info.param.name;
    });

TEST_F(HistoryTest, ACorruptFileGivesAnErrorNotACrash) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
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
  if (store != nullptr) {
    Collect(*store, std::nullopt, error);
  }
  EXPECT_FALSE(error.empty()) << "the damage went unnoticed";
  EXPECT_TRUE(Contains(error, path_)) << error;
}

// Binds a good row to "INSERT INTO records(time, data_id, record_id, bytes)"; the cases
// then replace one column with what an edit of the file could leave there.
void BindGoodRecord(sqlite3_stmt* s) {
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

class EditedRecord : public HistoryTest, public ::testing::WithParamInterface<EditedRecordCase> {};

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
    ASSERT_TRUE(raw.Run("INSERT INTO records(time, data_id, record_id, bytes) VALUES(?, ?, ?, ?)",
                        [&](sqlite3_stmt* s) {
                          BindGoodRecord(s);
                          c.edit(s);
                        }));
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
  AppendOrFail(*store, "after", 1, 2, {2});
}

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
  EXPECT_EQ(store->LoadCache(300, 5, error), std::nullopt);
  EXPECT_TRUE(Contains(error, "data_id 300, record_id 5")) << error;
  EXPECT_TRUE(Contains(error, GetParam().error_part)) << error;

  const Bytes fixed = {7};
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
