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

// The newline is dropped from each line, so a last line without one compares equal to a line that
// has it. A path that cannot be opened gives an empty vector, not a failure.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What one run of ListHistory left behind: its return value, the lines it wrote to the output
// file, and the messages given to its report callback, in order. The status starts at -1, so a
// listing that was never run cannot pass for a success.
struct Listing {
  int status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> reports;
};

// Lists the whole file, or one data_id when it is given, as JSON lines. The output goes through a
// real file, because ListHistory writes to a FILE* and the tests compare lines.
Listing List(const std::string& db, const std::string& out_path,
             std::optional<std::uint32_t> data_id = std::nullopt) {
  Listing listing;
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ListingFormat json;
  json.line = [](const StoredRecord& record) { return RecordJsonLine(record); };
  listing.status = ListHistory(db, data_id, json, out,
                               [&](const std::string& m) { listing.reports.push_back(m); });
  // Closing flushes what stdio still buffers. Read back before this, the file could lack its last
  // lines and a complete listing would look short.
  std::fclose(out);
  listing.lines = ReadLines(out_path);
  return listing;
}

// The listing of `query`, a line per record: "ID DEVICE" (the device "-" when not known).
Listing ListQuery(const std::string& db, const std::string& out_path, const RecordQuery& query) {
  Listing listing;
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ListingFormat format;
  // The "-" keeps two words on a line for a row without a device name: row 5 with no name reads "5
  // -". An empty name would leave a trailing blank that is easy to miss in a failure message.
  format.line = [](const StoredRecord& record) {
    return std::to_string(record.id) + " " + (record.device.empty() ? "-" : record.device);
  };
  listing.status = ListHistory(db, query, format, out,
                               [&](const std::string& m) { listing.reports.push_back(m); });
  std::fclose(out);
  listing.lines = ReadLines(out_path);
  return listing;
}

// A history of 50 records of three devices, closed cleanly (no log beside it).
void Write50Rows(const std::string& path) {
  std::string error;
  auto store = HistoryStore::Open(path, error);
  // An ASSERT_ macro returns from the function it stands in, so helpers that use one must return
  // void.
  ASSERT_NE(store, nullptr) << error;
  for (int i = 0; i < 50; ++i) {
    Bytes bytes(187);
    // The cast keeps the low 8 bits, so row i starts with the byte i * 7 modulo 256: i = 1 starts
    // with 7, i = 40 with 280 - 256 = 24. The 50 rows all start with different bytes, so a row
    // listed with another's bytes would show.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(i * 7 + k);
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-18T13:%02d:%02d", i / 60, i % 60);
    // The data_id runs 300, 301, 302 and round again, which spreads the 50 rows as 17, 17 and 16.
    ASSERT_TRUE(
        store->Append(time, 1797601500 + i, 300 + i % 3, 5112, bytes.data(), bytes.size(), error))
        << error;
  }
}

// Damages 300 copies of a sound file by one bit each and lists them. Two things must hold for a
// copy: a line it lists also stands in the clean listing, and status 0 comes only with exactly the
// clean listing. Damage that is reported with another status is a correct outcome, and so is a
// flip that changes nothing listed.
TEST(HistoryListing, ABitFlippedAnywhereNeverListsWrongDataWithSuccess) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string original = dir.File("original.db");
  Write50Rows(original);
  const Listing clean = List(original, dir.File("clean.out"));
  ASSERT_EQ(clean.status, 0);
  ASSERT_EQ(clean.lines.size(), 50u);
  // A set for asking whether a single line was ever stored. Completeness and order are judged
  // apart from it, by comparing the vectors.
  const std::set<std::string> good(clean.lines.begin(), clean.lines.end());

  const std::uintmax_t size = std::filesystem::file_size(original);
  std::uint64_t state = 0x9e3779b97f4a7c15u;  // a fixed sequence of positions
  int wrong = 0, incomplete_with_success = 0, damage_reported = 0, unchanged = 0;
  for (int copy = 0; copy < 300; ++copy) {
    // A linear congruential step; the unsigned product wraps modulo 2^64, which is well defined.
    // As the seed is fixed, a failing copy fails again on the next run with the same file.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a sequence repeat after short periods, so they are shifted out first.
    // The result counts bits through the whole file: bit 100 is in byte 12, with the mask 1 << 4 =
    // 16.
    const std::uint64_t bit = (state >> 17) % (size * 8);
    const std::string path = dir.File("copy.db");
    // Each round reuses the name copy.db. Without overwrite_existing the second round would fail
    // on the file of the first.
    std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
    {
      // Opened for reading as well as writing, because a stream opened with `out` alone would
      // empty the file first.
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(bit / 8));
      const int byte = file.get();
      // Reading the byte moved the position past it, so it is set back; a file stream also needs a
      // seek between a read and a write.
      file.seekp(static_cast<std::streamoff>(bit / 8));
      file.put(static_cast<char>(byte ^ (1 << (bit % 8))));
    }
    const Listing listing = List(path, dir.File("copy.out"));
    for (const std::string& line : listing.lines) {
      if (good.count(line) == 0) ++wrong;
    }
    // The vectors are compared whole, so a missing row, a repeated row and a changed order all
    // count here.
    if (listing.status == 0 && listing.lines != clean.lines) ++incomplete_with_success;
    if (listing.status != 0) ++damage_reported;
    if (listing.status == 0 && listing.lines == clean.lines) ++unchanged;
    // SQLite keeps its log and shared memory beside the database under these names. Left in place,
    // they would be taken as belonging to the next copy. Removing a file that is not there is no
    // error.
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(path + side);
  }
  EXPECT_EQ(wrong, 0) << "lines listed that were never stored";
  EXPECT_EQ(incomplete_with_success, 0) << "listings short of rows that ended with status 0";
  // Guards the test itself: if no flip were ever noticed, the two checks above could pass without
  // having met any damage.
  EXPECT_GT(damage_reported, 0);
  std::printf("300 copies with one bit flipped: %d reported damage, %d listed all rows whole\n",
              damage_reported, unchanged);
}

// One bad row must cost that row alone: the listing goes on past it, yet ends with a status other
// than 0, so that a script does not take 49 rows for the whole history.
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
  // The row keeps the checksum taken over its 187 bytes, while its bytes are now a single zero, so
  // the two no longer agree.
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

// A mistyped path must not turn into a new, empty history that then lists as no records with
// success. Exactly one message is expected, and no file afterwards.
TEST(HistoryListing, AMissingFileIsAnErrorAndIsNotCreated) {
  TempDir dir;
  const Listing listing = List(dir.File("typo.db"), dir.File("out"));
  EXPECT_EQ(listing.status, kExitFailure);
  ASSERT_EQ(listing.reports.size(), 1u);
  EXPECT_EQ(listing.reports[0], "history " + dir.File("typo.db") + ": no such file");
  EXPECT_FALSE(std::filesystem::exists(dir.File("typo.db")));
}

constexpr std::int64_t kT0 = 1797601500;  // 2026-12-18T13:45:00Z

// Two devices and a row of an older host (no name); row 7 was taken before row 3 though it
// came later (the controller's clock was set back).
void WriteRowsOfTwoDevices(const std::string& path) {
  std::string error;
  auto store = HistoryStore::Open(path, error);
  ASSERT_NE(store, nullptr) << error;
  // In a fresh file the rows get the ids 1 to 7 in this order, which is the order of arrival. By
  // time taken, row 7 (+100) falls between rows 2 (+10) and 3 (+3600). Rows 3 and 4 were taken in
  // the same second, which makes a tie.
  const struct {
    const char* device;
    std::uint32_t data_id;
    std::int64_t taken;
  } rows[] = {{"boiler", 300, kT0},      {"pump", 301, kT0 + 10}, {"boiler", 300, kT0 + 3600},
              {"pump", 301, kT0 + 3600}, {"", 300, kT0 + 7200},   {"boiler", 300, kT0 + 86400},
              {"boiler", 300, kT0 + 100}};
  for (const auto& r : rows) {
    const Bytes bytes{0x2c, 0x01};
    ASSERT_TRUE(
        store->Append(r.device, "t", r.taken, r.data_id, 5112, bytes.data(), bytes.size(), error))
        << error;
  }
}

// With no device and no time given, rows come by id. Once either is given they come by time taken,
// with ties by id: for "boiler" the times +0, +100, +3600 and +86400 give rows 1, 7, 3, 6. `since`
// takes a row at its own second and `until` does not, so in the range +50 to +7200 row 5, taken at
// +7200, is left out.
TEST(HistoryListing, PicksRecordsByDeviceAndTimeInTheOrderTheyWereTaken) {
  TempDir dir;
  const std::string db = dir.File("h.db");
  WriteRowsOfTwoDevices(db);
  struct Case {
    const char* what;
    std::optional<std::uint32_t> data_id;
    std::optional<std::string> device;
    std::optional<std::int64_t> since, until;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"everything, by arrival",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"1 boiler", "2 pump", "3 boiler", "4 pump", "5 -", "6 boiler", "7 boiler"}},
      {"one device",
       std::nullopt,
       "boiler",
       std::nullopt,
       std::nullopt,
       {"1 boiler", "7 boiler", "3 boiler", "6 boiler"}},
      {"the other", std::nullopt, "pump", std::nullopt, std::nullopt, {"2 pump", "4 pump"}},
      {"since, inclusive",
       std::nullopt,
       std::nullopt,
       kT0 + 3600,
       std::nullopt,
       {"3 boiler", "4 pump", "5 -", "6 boiler"}},
      {"until, exclusive",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       kT0 + 3600,
       {"1 boiler", "2 pump", "7 boiler"}},
      {"between",
       std::nullopt,
       std::nullopt,
       kT0 + 50,
       kT0 + 7200,
       {"7 boiler", "3 boiler", "4 pump"}},
      {"device and since",
       std::nullopt,
       "boiler",
       kT0 + 3600,
       std::nullopt,
       {"3 boiler", "6 boiler"}},
      {"device and until", std::nullopt, "pump", std::nullopt, kT0 + 11, {"2 pump"}},
      {"device of another data_id", 301u, "boiler", std::nullopt, std::nullopt, {}},
      {"data_id and since",
       300u,
       std::nullopt,
       kT0 + 3600,
       std::nullopt,
       {"3 boiler", "5 -", "6 boiler"}},
      {"nothing in the range", std::nullopt, std::nullopt, kT0 + 90000, std::nullopt, {}},
  };
  // A field left unset does not filter. The conditions that are set must hold together: "boiler"
  // with data_id 301 matches no row.
  for (const Case& c : cases) {
    RecordQuery query;
    query.data_id = c.data_id;
    query.device = c.device;
    query.since = c.since;
    query.until = c.until;
    const Listing listing = ListQuery(db, dir.File("out"), query);
    // An empty result is still a success without a report, as long as the device asked for is
    // known to the file.
    EXPECT_EQ(listing.status, 0) << c.what;
    EXPECT_EQ(listing.reports, std::vector<std::string>{}) << c.what;
    EXPECT_EQ(listing.lines, c.lines) << c.what;
  }
}

// A name the file does not know must not look like a device without records. The message gives the
// known names once each, though "boiler" has four rows, and leaves out the row without a name.
TEST(HistoryListing, AnUnknownDeviceIsAnErrorNamingTheKnownOnes) {
  TempDir dir;
  const std::string db = dir.File("h.db");
  WriteRowsOfTwoDevices(db);
  RecordQuery query;
  query.device = "boiler2";
  const Listing listing = ListQuery(db, dir.File("out"), query);
  EXPECT_EQ(listing.status, kExitFailure);
  EXPECT_TRUE(listing.lines.empty());
  ASSERT_EQ(listing.reports.size(), 1u);
  EXPECT_EQ(listing.reports[0],
            "history " + db + ": no device \"boiler2\" in it; it knows \"boiler\", \"pump\"");
}

// Compares SQLite's own description of its plan, so that a change to a query or an index that
// makes it read the whole table fails here and not on a large file.
TEST(HistoryListing, PicksByDeviceAndTimeThroughAnIndex) {
  TempDir dir;
  const std::string db = dir.File("h.db");
  WriteRowsOfTwoDevices(db);
  std::string error;
  auto store = HistoryStore::OpenForReading(db, error);
  ASSERT_NE(store, nullptr) << error;
  struct Case {
    const char* what;
    RecordQuery query;
    const char* index;
  };
  std::vector<Case> cases(5);
  cases[0] = {"device", {}, "USING INDEX records_by_device (device=?)"};
  cases[0].query.device = "boiler";
  // SQLite prints unix_time>? for >= as well, so this text does not tell whether the bound is
  // inclusive; the test of the picked rows does.
  cases[1] = {"device and time",
              {},
              "USING INDEX records_by_device (device=? AND unix_time>? AND unix_time<?)"};
  cases[1].query.device = "boiler";
  cases[1].query.since = kT0;
  cases[1].query.until = kT0 + 60;
  cases[2] = {"since", {}, "USING INDEX records_by_time (unix_time>?)"};
  cases[2].query.since = kT0;
  cases[3] = {"since and until", {}, "USING INDEX records_by_time (unix_time>? AND unix_time<?)"};
  cases[3].query.since = kT0;
  cases[3].query.until = kT0 + 60;
  // With a data_id and a time the range goes through the time index, which also gives the order;
  // the data_id is then checked row by row.
  cases[4] = {"data_id and since", {}, "USING INDEX records_by_time (unix_time>?)"};
  cases[4].query.data_id = 300;
  cases[4].query.since = kT0;
  for (const Case& c : cases) {
    std::string plan;
    ASSERT_TRUE(store->QueryPlan(c.query, plan, error)) << error;
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.what << ": " << plan;
    // SCAN is SQLite's word for walking a table or index from end to end, and TEMP B-TREE for
    // sorting because no index gives the order. Neither may appear.
    EXPECT_EQ(plan.find("SCAN r"), std::string::npos) << c.what << ": no full scan: " << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.what << ": no sort: " << plan;
  }
}

TEST(HistoryTime, ReadsTheFormsItTakesAndRefusesTheRest) {
  const std::int64_t now = kT0;
  // Local midnight as a zone one hour east of UTC has it, for the dates the table uses.
  const LocalMidnight midnight = [](int y, int m, int d) -> std::optional<std::int64_t> {
    if (y == 2026 && m == 12 && d == 18) return 1797548400;
    if (y == 2024 && m == 2 && d == 29) return 1709161200;
    return std::nullopt;
  };
  // An offset is subtracted to reach UTC: 13:45 at +01:00 is 3600 s less than 13:45Z. A fraction
  // of a second is dropped, and second 60 counts as the next minute's start. Among the relative
  // forms, 106751991167301 days times 86400 is just past INT64_MAX and is refused, while INT64_MAX
  // seconds back from `now` still fits.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;  // nullopt: refused
  } cases[] = {
      {"2026-12-18T13:45:00Z", 1797601500},
      {"2026-12-18t13:45:00z", 1797601500},
      {"2026-12-18T13:45:00+01:00", 1797597900},
      {"2026-12-18 13:45:00-05:30", 1797621300},
      {"2026-12-18T13:45:00.999Z", 1797601500},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2000-03-01T00:00:00Z", 951868800},
      {"2026-12-31T23:59:60Z", 1798761600},
      {"2026-12-18", 1797548400},
      {"2024-02-29", 1709161200},
      {"-90s", now - 90},
      {"-30m", now - 1800},
      {"-1h", now - 3600},
      {"-7d", now - 604800},
      {"-0s", now},
      {"-1x", std::nullopt},
      {"-1", std::nullopt},
      {"-h", std::nullopt},
      {"1h", std::nullopt},
      {"+1h", std::nullopt},
      {"-1.5h", std::nullopt},
      {"-1 h", std::nullopt},
      {"--1h", std::nullopt},
      {"-99999999999999999999d", std::nullopt},
      {"-9223372036854775807d", std::nullopt},
      {"-106751991167301d", std::nullopt},
      {"-9223372036854775807s", now - INT64_MAX},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2026-12-32", std::nullopt},
      {"2026-12-00", std::nullopt},
      {"2030-01-01", std::nullopt},  // no such local midnight
      {"2026-12-18T24:00:00Z", std::nullopt},
      {"2026-12-18T13:60:00Z", std::nullopt},
      {"2026-12-18T13:45:61Z", std::nullopt},
      {"2026-12-18T13:45:00", std::nullopt},
      {"2026-12-18T13:45Z", std::nullopt},
      {"2026-12-18T13:45:00+1:00", std::nullopt},
      {"2026-12-18T13:45:00+0100", std::nullopt},
      {"2026-12-18T13:45:00+24:00", std::nullopt},
      {"2026-12-18T13:45:00.Z", std::nullopt},
      {"2026-12-18T13:45:00Zjunk", std::nullopt},
      {"2026-12-18Z", std::nullopt},
      {" 2026-12-18", std::nullopt},
      {"26-12-18", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a parse that reports success without setting the result is caught.
    std::int64_t seconds = -1;
    std::string error;
    const bool read = ParseHistoryTime(c.text, now, midnight, seconds, error);
    EXPECT_EQ(read, c.seconds.has_value()) << "'" << c.text << "': " << error;
    if (c.seconds && read) {
      EXPECT_EQ(seconds, *c.seconds) << c.text;
    }
    if (!c.seconds) {
      // A refusal must say what is wrong and also show a form that would be taken, here by the
      // example -7d.
      EXPECT_NE(error.find("is not a time"), std::string::npos) << c.text << ": " << error;
      EXPECT_NE(error.find("-7d"), std::string::npos) << "the forms are named: " << error;
    }
  }
}

TEST(HistoryTime, ATextThatIsNotATimeIsShownEscaped) {
  std::int64_t seconds = 0;
  std::string error;
  // The text holds an escape sequence that clears a terminal. Printed raw in the error it would
  // act on the user's screen, so the ESC byte must not come through.
  EXPECT_FALSE(ParseHistoryTime("-1\x1b[2Jx", 0, MachineLocalMidnight, seconds, error));
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
}

TEST(HistoryCsvColumns, PicksColumnsByNameWithTheValuesUnits) {
  // The unit is split into two literals because C is a hex digit: written together, \xb0C would be
  // read as one escape.
  const std::vector<ValueColumn> values = {{"temperature",
                                            "\xc2\xb0"
                                            "C"},
                                           {"pressure", "bar"},
                                           {"state", ""},
                                           {"odd", "a,\"b\""}};
  StoredRecord record;
  record.id = 42;
  record.time = "2026-12-18T13:45:01+01:00";
  record.data_id = 300;
  record.record_id = 5112;
  record.bytes = {0xde, 0xad};
  record.device = "hall \"north\", 2";
  // One text for each entry of `values`, in the same order; an empty one is a value the record
  // does not have.
  const std::vector<std::string> fields = {"21.5", "1.25", "3", ""};
  // Columns come out in the order asked for, not the order stored. A field holding a comma or a
  // quote is quoted and its quotes are doubled, in the header as in the lines.
  const struct {
    std::vector<std::string> wanted;
    const char* header;
    const char* line;
  } cases[] = {
      {{"time", "device", "temperature"},
       "time,device,temperature [\xc2\xb0"
       "C]",
       "2026-12-18T13:45:01+01:00,\"hall \"\"north\"\", 2\",21.5"},
      {{"id", "data_id", "record_id", "hex"}, "id,data_id,record_id,hex", "42,300,5112,dead"},
      {{"state", "pressure", "id"}, "state,pressure [bar],id", "3,1.25,42"},
      {{"odd"}, "\"odd [a,\"\"b\"\"]\"", ""},
  };
  for (const auto& c : cases) {
    std::vector<CsvColumn> columns;
    std::string error;
    ASSERT_TRUE(SelectCsvColumns(c.wanted, values, columns, error)) << error;
    EXPECT_EQ(CsvColumnsHeader(columns, values), c.header);
    EXPECT_EQ(CsvColumnsLine(columns, record, fields), c.line);
  }
  StoredRecord older = record;
  older.device.clear();
  std::vector<CsvColumn> columns;
  std::string error;
  ASSERT_TRUE(SelectCsvColumns({"id", "device", "hex"}, values, columns, error));
  EXPECT_EQ(CsvColumnsLine(columns, older, fields), "42,,dead") << "no name: an empty field";
}

TEST(HistoryCsvColumns, AnUnknownOrRepeatedColumnIsAnErrorListingWhatThereIs) {
  const std::vector<ValueColumn> values = {{"temperature",
                                            "\xc2\xb0"
                                            "C"}};
  // The message lists the fixed columns first and then those of the values. With no values at all
  // it adds how to get some, since "temperature" may be a right name given without its map.
  const struct {
    std::vector<std::string> wanted;
    std::vector<ValueColumn> values;
    const char* error;
  } cases[] = {
      {{"time", "temprature"},
       values,
       "--columns: no column 'temprature'; there are id, time, device, data_id, record_id, hex,"
       " temperature"},
      {{"temperature"},
       {},
       "--columns: no column 'temperature'; there are id, time, device, data_id, record_id, hex"
       " (a --map adds its values)"},
      {{"time", "time"}, values, "--columns names 'time' twice"},
  };
  for (const auto& c : cases) {
    std::vector<CsvColumn> columns;
    std::string error;
    EXPECT_FALSE(SelectCsvColumns(c.wanted, c.values, columns, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
