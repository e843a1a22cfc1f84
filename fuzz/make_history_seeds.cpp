// Writes seed databases for fuzz_history into the directory given as the only
// argument: databases made by the history store itself, shrunk to 512-byte
// pages so the files stay small, and truncated copies of them.
//
// Usage: fuzz_make_history_seeds DIR

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "history.h"

namespace {

constexpr std::uint32_t kDataId = 300;  // fuzz_history reads the cache under this identifier
constexpr int kRecordId = 5112;
constexpr std::size_t kRecordSize = 187;

using Bytes = std::vector<unsigned char>;

// Returns false after printing, so a bool function can report and leave in one statement, as in
// return Fail(error).
bool Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_make_history_seeds: %s\n", what.c_str());
  return false;
}

// Byte i is seed + i modulo 256, so records with different seeds differ at each position.
// Record(90) wraps: byte 165 is 255, byte 166 is 0.
Bytes Record(unsigned char seed) {
  Bytes bytes(kRecordSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(seed + i);
  }
  return bytes;
}

// Without records nothing is written, and the database holds just what opening the store created.
bool Fill(HistoryStore& store, bool with_records) {
  std::string error;
  if (with_records) {
    const Bytes first = Record(1);
    const Bytes second = Record(90);
    const Bytes odd = {1, 2, 3, 4, 5};
    // The chain stops at the first failing call, so error still holds that call's message. The
    // 5-byte rows under record id 17 put a second size and identifier beside the regular records.
    if (!store.Append("2024-05-01T10:00:00", 1714557600, kDataId, kRecordId, first.data(),
                      first.size(), error) ||
        !store.Append("2024-05-01T10:00:05", 1714557605, kDataId, kRecordId, second.data(),
                      second.size(), error) ||
        !store.Append("2024-05-01T10:00:07", 1714557607, kDataId + 1, 17, odd.data(), odd.size(),
                      error) ||
        !store.SaveCache(kDataId, kRecordId, second.data(), second.size(), error) ||
        !store.SaveCache(kDataId, 17, odd.data(), odd.size(), error)) {
      return Fail(error);
    }
  }
  return true;
}

// Rewrites the database with 512-byte pages and no write-ahead log beside it.
bool Shrink(const std::string& path) {
  sqlite3* db = nullptr;
  // No create flag is passed, so a missing file is an error instead of a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed; closing
    // a null one does nothing.
    sqlite3_close(db);
    return Fail("cannot reopen " + path);
  }
  char* message = nullptr;
  // The order matters: SQLite keeps the page size while in write-ahead mode, and a new size takes
  // effect in the VACUUM.
  const int rc = sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM;",
                              nullptr, nullptr, &message);
  // Copied before sqlite3_free releases the text; message stays null on success.
  const std::string why = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return Fail("cannot shrink " + path + ": " + why);
  return true;
}

bool ReadFile(const std::string& path, Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Writes the first size bytes, which must not exceed bytes.size(); a smaller size gives a
// truncated copy.
bool WriteFile(const std::string& path, const Bytes& bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so the check below also catches a write that fails this late.
  out.close();
  if (!out) return Fail("cannot write " + path);
  return true;
}

bool MakeSeed(const std::string& dir, const std::string& name, bool with_records,
              const std::vector<std::size_t>& cuts) {
  const std::string path = dir + "/" + name + ".tmp";
  // Leftovers of an interrupted run would otherwise be opened as part of the new database.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  {
    // The store is destroyed at the end of this block, before Shrink opens the same file: leaving
    // write-ahead mode needs the database without other connections.
    std::string error;
    std::unique_ptr<HistoryStore> store = HistoryStore::Open(path, error);
    if (!store) return Fail(error);
    if (!Fill(*store, with_records)) return false;
  }
  if (!Shrink(path)) return false;
  Bytes bytes;
  // The result is kept until the temporary file is removed, so that happens on a failed read too.
  const bool read = ReadFile(path, bytes);
  ::unlink(path.c_str());
  if (!read) return false;
  if (!WriteFile(dir + "/" + name, bytes, bytes.size())) return false;
  for (std::size_t cut : cuts) {
    // A cut at or past the end would only repeat the whole file. With 512-byte pages, 512 keeps
    // one page, 1536 keeps three, and 100 ends inside the first.
    if (cut >= bytes.size()) continue;
    if (!WriteFile(dir + "/" + name + "_cut" + std::to_string(cut), bytes, cut)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // An existing directory is fine, so the tool can be run again over its own output.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // Named after the schema they are written in; the seeds of earlier schemas stay in the
  // corpus, so that the upgrade is fuzzed too.
  const bool ok = MakeSeed(dir, "schema2_records", true, {100, 512, 1536}) &&
                  MakeSeed(dir, "schema2_empty_store", false, {});
  return ok ? 0 : 1;
}
