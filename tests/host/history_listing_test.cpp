// qrxhost history's listing over damaged files: a row that is not what was stored is
// never printed, and a listing that is not complete never ends with status 0.

#include "history_listing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "history.h"
#include "record_format.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Listing {
  int status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> reports;
};

Listing List(const std::string& db, const std::string& out_path,
             std::optional<std::uint32_t> data_id = std::nullopt) {
  Listing listing;
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ListingFormat json;
  json.line = [](const StoredRecord& record) { return RecordJsonLine(record); };
  listing.status = ListHistory(db, data_id, json, out,
                               [&](const std::string& m) { listing.reports.push_back(m); });
  std::fclose(out);
  listing.lines = ReadLines(out_path);
  return listing;
}

// A history of 50 records of three devices, closed cleanly (no log beside it).
void Write50Rows(const std::string& path) {
  std::string error;
  auto store = HistoryStore::Open(path, error);
  ASSERT_NE(store, nullptr) << error;
  for (int i = 0; i < 50; ++i) {
    Bytes bytes(187);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(i * 7 + k);
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-18T13:%02d:%02d", i / 60, i % 60);
    ASSERT_TRUE(
        store->Append(time, 1797601500 + i, 300 + i % 3, 5112, bytes.data(), bytes.size(), error))
        << error;
  }
}

TEST(HistoryListing, ABitFlippedAnywhereNeverListsWrongDataWithSuccess) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string original = dir.File("original.db");
  Write50Rows(original);
  const Listing clean = List(original, dir.File("clean.out"));
  ASSERT_EQ(clean.status, 0);
  ASSERT_EQ(clean.lines.size(), 50u);
  const std::set<std::string> good(clean.lines.begin(), clean.lines.end());

  const std::uintmax_t size = std::filesystem::file_size(original);
  std::uint64_t state = 0x9e3779b97f4a7c15u;  // a fixed sequence of positions
  int wrong = 0, incomplete_with_success = 0, damage_reported = 0, unchanged = 0;
  for (int copy = 0; copy < 300; ++copy) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::uint64_t bit = (state >> 17) % (size * 8);
    const std::string path = dir.File("copy.db");
    std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(bit / 8));
      const int byte = file.get();
      file.seekp(static_cast<std::streamoff>(bit / 8));
      file.put(static_cast<char>(byte ^ (1 << (bit % 8))));
    }
    const Listing listing = List(path, dir.File("copy.out"));
    for (const std::string& line : listing.lines) {
      if (good.count(line) == 0) ++wrong;
    }
    if (listing.status == 0 && listing.lines != clean.lines) ++incomplete_with_success;
    if (listing.status != 0) ++damage_reported;
    if (listing.status == 0 && listing.lines == clean.lines) ++unchanged;
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(path + side);
  }
  EXPECT_EQ(wrong, 0) << "lines listed that were never stored";
  EXPECT_EQ(incomplete_with_success, 0) << "listings short of rows that ended with status 0";
  EXPECT_GT(damage_reported, 0);
  std::printf("300 copies with one bit flipped: %d reported damage, %d listed all rows whole\n",
              damage_reported, unchanged);
}

TEST(HistoryListing, ReportsAndSkipsABadRowAndListsTheRest) {
  TempDir dir;
  const std::string db = dir.File("h.db");
  Write50Rows(db);
  {
    std::string error;
    auto store = HistoryStore::Open(db, error);
    ASSERT_NE(store, nullptr);
  }
  // Row 10's bytes changed by another program, without its checksum.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "UPDATE records SET bytes = x'00' WHERE id = 10", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const Listing listing = List(db, dir.File("out"));
  EXPECT_NE(listing.status, 0);
  EXPECT_EQ(listing.lines.size(), 49u) << "the others are all listed";
  ASSERT_GE(listing.reports.size(), 1u);
  EXPECT_NE(listing.reports[0].find("record 10: does not match its checksum"), std::string::npos)
      << listing.reports[0];
}

TEST(HistoryListing, AMissingFileIsAnErrorAndIsNotCreated) {
  TempDir dir;
  const Listing listing = List(dir.File("typo.db"), dir.File("out"));
  EXPECT_EQ(listing.status, kExitFailure);
  ASSERT_EQ(listing.reports.size(), 1u);
  EXPECT_EQ(listing.reports[0], "history " + dir.File("typo.db") + ": no such file");
  EXPECT_FALSE(std::filesystem::exists(dir.File("typo.db")));
}

}  // namespace
