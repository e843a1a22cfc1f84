// Opens arbitrary bytes as the host's history database and reads everything it
// offers: every record, the cached records, a write and its read-back. Whatever
// bytes come back are handed to a fresh device's LoadFromCache, which takes
// exactly 187 of them. Nothing may crash; the store's own promises are checked.
//
// Input: the database file.

#include <fcntl.h>
#include <json/value.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "history.h"

namespace {

// The key the seed databases keep their records and cache under.
constexpr std::uint32_t kSeedDataId = 300;
constexpr unsigned int kMaxVisited = 64;
constexpr std::size_t kMaxKeys = 8;

struct Key {
  std::uint32_t data_id;
  int record_id;
};

std::string& Directory() {
  static std::string dir;
  return dir;
}

void MakeDirectory() {
  const char* base = std::getenv("QRX_FUZZ_TMPDIR");
  std::string root = base != nullptr && *base != '\0' ? base : "";
  // A memory file system keeps the store's synchronous commits cheap.
  if (root.empty()) root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = root + "/qrx-fuzz-history-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FUZZ_CHECK(::mkdtemp(name.data()) != nullptr);
  Directory() = name.data();
}

void RemoveDirectory() {
  const std::string db = Directory() + "/history.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
  ::rmdir(Directory().c_str());
}

// Replaces the database and its side files with `size` bytes of `data`.
std::string WriteDatabase(const std::uint8_t* data, std::size_t size) {
  const std::string db = Directory() + "/history.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
  const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::close(fd) == 0);
  return db;
}

// True when SQLite finds the file sound: a damaged one (an index that disagrees
// with its table, say) may give rows that do not match the query, which no
// reader of the file can tell, so the stricter promises are checked on sound
// files only. Every file must still be read without a crash.
bool Sound(const std::string& path) {
  sqlite3* db = nullptr;
  bool sound = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      sound = text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0 &&
              sqlite3_step(statement) == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return sound;
}

// A fresh device takes the bytes as its record exactly when there are 187 of them.
void HandToDevice(const std::vector<unsigned char>& bytes, bool as_text) {
  FUZZ_CHECK(bytes.size() <= static_cast<std::size_t>(INT_MAX));
  auto controller = std::make_shared<fuzz::CheckingController>();
  fuzz::Probe device;
  FUZZ_CHECK(device.Init(controller, kSeedDataId, Json::Value(Json::objectValue)));
  bool ok = false;
  if (as_text) {
    ok = device.LoadFromCache(std::string(bytes.begin(), bytes.end()));
  } else {
    ok = device.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
  }
  FUZZ_CHECK(ok == (bytes.size() == fuzz::kRecordSize));
  FUZZ_CHECK(controller->published == (ok ? 1 : 0));
  if (ok) FUZZ_CHECK(std::memcmp(controller->last_record, bytes.data(), 180) == 0);
}

void AddKey(std::vector<Key>& keys, std::uint32_t data_id, int record_id) {
  for (const Key& k : keys) {
    if (k.data_id == data_id && k.record_id == record_id) return;
  }
  if (keys.size() < kMaxKeys) keys.push_back({data_id, record_id});
}

// The record kinds cached for a data identifier, when this version of the store lists them.
template <typename Store>
auto CachedIds(Store& store, std::uint32_t data_id, std::string& error, int)
    -> decltype(store.CachedRecordIds(data_id, error)) {
  return store.CachedRecordIds(data_id, error);
}
template <typename Store>
std::vector<int> CachedIds(Store& /*store*/, std::uint32_t /*data_id*/, std::string& /*error*/,
                           long /*unused*/) {
  return {};
}

// The records of each device the history names (and of one it does not), and of spans of
// time, when this version of the store picks them so: every row handed over is of the
// device and span asked for, and a walk fails only with a reason.
template <typename Store>
auto WalkByDeviceAndTime(Store& store, bool sound, int)
    -> decltype(store.DeviceNames(std::declval<std::vector<std::string>&>(),
                                  std::declval<std::string&>()),
                void()) {
  std::vector<std::string> names;
  std::string error;
  if (!store.DeviceNames(names, error)) FUZZ_CHECK(!error.empty());
  if (names.size() > 4) names.resize(4);
  names.push_back("no such device");
  const auto damaged = [](std::int64_t, const std::string& why) {
    FUZZ_CHECK(!why.empty());
    return true;
  };
  for (const std::string& name : names) {
    RecordQuery query;
    query.device = name;
    unsigned int visited = 0;
    error.clear();
    const bool ok = store.ForEachRecord(
        query,
        [&](const StoredRecord& record) {
          if (sound) FUZZ_CHECK(record.device == name);
          return ++visited < kMaxVisited;
        },
        damaged, error);
    FUZZ_CHECK(ok == error.empty());
  }
  const std::pair<std::int64_t, std::int64_t> spans[] = {
      {INT64_MIN, INT64_MAX}, {1714557600, 1714557606}, {0, 1}};
  for (const auto& span : spans) {
    const std::int64_t since = span.first, until = span.second;
    RecordQuery query;
    query.since = since;
    query.until = until;
    unsigned int visited = 0;
    error.clear();
    const bool ok = store.ForEachRecord(
        query,
        [&](const StoredRecord& record) {
          if (sound) FUZZ_CHECK(record.unix_time >= since && record.unix_time < until);
          return ++visited < kMaxVisited;
        },
        damaged, error);
    FUZZ_CHECK(ok == error.empty());
  }
}
template <typename Store>
void WalkByDeviceAndTime(Store& /*store*/, bool /*sound*/, long /*unused*/) {}

void ReadEverything(HistoryStore& store, bool sound) {
  std::vector<Key> keys;
  keys.push_back({kSeedDataId, fuzz::kRecordId});
  std::string error;
  unsigned int visited = 0;
  bool nested_checked = false;
  const bool all_ok = store.ForEachRecord(
      std::nullopt,
      [&](const StoredRecord& record) {
        if (!nested_checked) {
          // A second walk while one is under way is refused, not interleaved.
          std::string nested_error;
          FUZZ_CHECK(!store.ForEachRecord(
              std::nullopt, [](const StoredRecord&) { return true; }, nested_error));
          FUZZ_CHECK(!nested_error.empty());
          nested_checked = true;
        }
        AddKey(keys, record.data_id, record.record_id);
        HandToDevice(record.bytes, visited % 2 == 1);
        return ++visited < kMaxVisited;
      },
      error);
  FUZZ_CHECK(all_ok == error.empty());

  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint32_t data_id = keys[i].data_id;
    error.clear();
    unsigned int of_id = 0;
    const bool ok = store.ForEachRecord(
        data_id,
        [&](const StoredRecord& record) {
          if (sound) FUZZ_CHECK(record.data_id == data_id);
          return ++of_id < kMaxVisited;
        },
        error);
    FUZZ_CHECK(ok == error.empty());

    std::string ids_error;
    for (int record_id : CachedIds(store, data_id, ids_error, 0)) AddKey(keys, data_id, record_id);
  }

  for (const Key& key : keys) {
    error.clear();
    const std::optional<std::vector<unsigned char>> cached =
        store.LoadCache(key.data_id, key.record_id, error);
    if (cached) {
      FUZZ_CHECK(error.empty());
      HandToDevice(*cached, false);
    }
  }

  WalkByDeviceAndTime(store, sound, 0);

  // A write to whatever the file holds either fails with a reason or reads back as written.
  unsigned char record[fuzz::kRecordSize];
  for (unsigned int i = 0; i < sizeof(record); ++i) record[i] = static_cast<unsigned char>(i * 7);
  error.clear();
  if (store.SaveCache(kSeedDataId, fuzz::kRecordId, record, sizeof(record), error)) {
    error.clear();
    // The read-back may fail, but only with a reason; on a sound file it gives the bytes written.
    const auto back = store.LoadCache(kSeedDataId, fuzz::kRecordId, error);
    if (back) {
      if (sound) {
        FUZZ_CHECK(back->size() == sizeof(record));
        FUZZ_CHECK(std::memcmp(back->data(), record, sizeof(record)) == 0);
      }
    } else {
      FUZZ_CHECK(!error.empty());
    }
  } else {
    FUZZ_CHECK(!error.empty());
  }
  error.clear();
  if (!store.Append("2024-01-02T03:04:05", 1704164645, kSeedDataId, fuzz::kRecordId, record,
                    sizeof(record), error)) {
    FUZZ_CHECK(!error.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::SilenceStdout();
  MakeDirectory();
  std::atexit(RemoveDirectory);
  return 0;
}

// The listing's way in: read-only, every row checked, damage skipped and named. The file
// is never changed by it, and a row handed out always matches its checksum.
void ReadAsTheListingDoes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::string error;
  std::unique_ptr<HistoryStore> store = HistoryStore::OpenForReading(path, error);
  if (!store) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  unsigned int visited = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> handed_out;  // id, its checksum
  const bool walked = store->ForEachRecord(
      std::nullopt,
      [&](const StoredRecord& record) {
        handed_out.emplace_back(
            record.id, RecordChecksum(record.time, record.unix_time, record.data_id,
                                      record.record_id, record.bytes.data(), record.bytes.size()));
        return ++visited < kMaxVisited;
      },
      [&](std::int64_t, const std::string& why) {
        FUZZ_CHECK(!why.empty());
        return ++visited < kMaxVisited;
      },
      error);
  FUZZ_CHECK(walked == error.empty());
  store.reset();
  // Every row handed out is what its checksum says was stored.
  sqlite3* raw = nullptr;
  FUZZ_CHECK(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  sqlite3_stmt* crc = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT crc FROM records WHERE id = ?", -1, &crc, nullptr) ==
      SQLITE_OK) {
    for (const auto& [id, sum] : handed_out) {
      sqlite3_bind_int64(crc, 1, id);
      if (sqlite3_step(crc) == SQLITE_ROW) {
        FUZZ_CHECK(sqlite3_column_int64(crc, 0) == static_cast<sqlite3_int64>(sum));
      }
      sqlite3_reset(crc);
    }
  }
  sqlite3_finalize(crc);
  sqlite3_close(raw);
  // Reading left the bytes as they were.
  const int fd = ::open(path.c_str(), O_RDONLY);
  FUZZ_CHECK(fd >= 0);
  std::vector<std::uint8_t> now(size + 1);
  std::size_t got = 0;
  ssize_t n;
  while (got < now.size() && (n = ::read(fd, now.data() + got, now.size() - got)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  FUZZ_CHECK(got == size && (size == 0 || std::memcmp(now.data(), data, size) == 0));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = WriteDatabase(data, size);
  const bool sound = Sound(path);
  ReadAsTheListingDoes(path, data, size);
  std::string error;
  std::unique_ptr<HistoryStore> store = HistoryStore::Open(path, error);
  if (!store) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(error.empty());
  ReadEverything(*store, sound);
  return 0;
}
