// End to end: the simulator serves registers with known values, qrxhost polls it with a
// register map, and the records lines and the history listing show the numbers worked
// out by hand from those registers.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <string>
#include <vector>

#include "json_text.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

// area 5: 0x012D at 1-2, 0xFF85 at 3-4, 0xF6 at 25; area 6: 0xD6 at 0;
// area 11: 40 49 0F D0 at 0-3, 78 56 34 12 at 90-93; area 12: 200 at 9; area 16: 0x05.
constexpr char kRegisters[] = R"({
  "5": {"1": 1, "2": 45, "3": 255, "4": 133, "25": 246},
  "6": {"0": 214},
  "11": {"0": 64, "1": 73, "2": 15, "3": 208, "90": 120, "91": 86, "92": 52, "93": 18},
  "12": {"9": 200},
  "16": [5]})";

// The order of the entries is also the order of the members in kValues and of the columns in
// kCsvValues, so moving one means changing all three. The set mixes both byte orders, signed and
// unsigned numbers, a float and bit fields. For mode, 0xD6 shifted right by 4 is 13, and its low 3
// bits give 5.
constexpr char kMap[] = R"({"registers": [
  {"name": "supply", "area": 5, "address": 1, "type": "u16", "order": "big", "scale": 0.1,
   "unit": "degC"},
  {"name": "outdoor", "area": 5, "address": 3, "type": "i16", "order": "big", "scale": 0.1,
   "unit": "degC"},
  {"name": "pressure", "area": 11, "address": 0, "type": "f32", "order": "big", "unit": "bar"},
  {"name": "pump_on", "area": 16, "address": 0, "type": "bit", "bit": 0},
  {"name": "mode", "area": 6, "address": 0, "type": "bits", "bit": 4, "width": 3},
  {"name": "alarm", "area": 6, "address": 0, "type": "bit", "bit": 1},
  {"name": "level", "area": 12, "address": 9, "type": "u8", "scale": 0.5, "offset": -10,
   "unit": "%"},
  {"name": "counter", "area": 11, "address": 90, "type": "u32", "order": "little"},
  {"name": "trim", "area": 5, "address": 25, "type": "i8"}]})";

// 0x012D = 301 -> 30.1; 0xFF85 = -123 -> -12.3; 0x40490FD0 = 3.14159f; 0x05 bit 0 = 1;
// 0xD6 = 1101 0110: bits 4-6 = 5, bit 1 = 1; 200 * 0.5 - 10 = 90; 0x12345678; 0xF6 = -10.
constexpr char kValues[] =
    R"({"supply":30.1,"outdoor":-12.3,"pressure":3.14159,"pump_on":1,"mode":5,"alarm":1,)"
    R"("level":90,"counter":305419896,"trim":-10})";
// The leading comma makes the comparison start at a column boundary, so a supply of 130.1 could
// not pass for 30.1.
constexpr char kCsvValues[] = ",30.1,-12.3,3.14159,1,5,1,90,305419896,-10";

class RegisterMapEndToEnd : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    // The files must be complete before the simulator and the host are given their paths; each
    // temporary stream closes at the end of its statement.
    std::ofstream(dir.File("registers.json")) << kRegisters;
    std::ofstream(dir.File("map.json")) << kMap;
    ASSERT_FALSE(
        StartSimulator({"--address", "5", "--registers", dir.File("registers.json")}).empty());
  }

  // Returns the text of the lines rather than parsed values, because the tests compare how the
  // numbers are written as well as their size. Lines without a hex member are left out.
  std::vector<std::string> RecordLines() {
    std::vector<std::string> lines;
    for (const std::string& line : ReadLines(Records())) {
      if (ParseJson(line).isMember("hex")) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(RegisterMapEndToEnd, RecordsAndHistoryShowTheWorkedOutValues) {
  ASSERT_EQ(RunHost({"--port", port, "--data-id", "300", "--rounds", "2", "--timeout", "0.3",
                     "--map", dir.File("map.json"), "--records", dir.File("records.jsonl"),
                     "--history", dir.File("history.db")}),
            0)
      << HostErrors();
  const auto lines = RecordLines();
  ASSERT_EQ(lines.size(), 2u) << HostErrors();
  for (const std::string& line : lines) {
    // Comparing text pins the order of the members and the shortest form of each number: 30.1
    // written as 30.100000000000001 would fail here although it parses to the same double.
    EXPECT_NE(line.find(std::string(R"("values":)") + kValues), std::string::npos) << line;
    const Json::Value record = ParseJson(line);
    // 374 hexadecimal digits are 187 bytes; the values are added beside the raw record and do not
    // replace it.
    EXPECT_EQ(record["hex"].asString().size(), 374u) << "the raw bytes stay";
    // Exact equality is fine for a double here, as the text 30.1 and the literal 30.1 round to the
    // same value.
    EXPECT_EQ(record["values"]["supply"].asDouble(), 30.1);
    EXPECT_EQ(record["values"]["counter"].asDouble(), 305419896.0);
  }

  ASSERT_EQ(RunHost({"history", "--history", dir.File("history.db"), "--map", dir.File("map.json")},
                    "history"),
            0)
      << HostErrors("history");
  const auto history = ReadLines(HostOutFile("history"));
  ASSERT_EQ(history.size(), 2u);
  for (const std::string& line : history) {
    EXPECT_NE(line.find(std::string(R"("values":)") + kValues), std::string::npos) << line;
    EXPECT_TRUE(ParseJson(line).isMember("hex")) << line;
  }

  ASSERT_EQ(RunHost({"history", "--history", dir.File("history.db"), "--map", dir.File("map.json"),
                     "--csv"},
                    "csv"),
            0)
      << HostErrors("csv");
  const auto csv = ReadLines(HostOutFile("csv"));
  // One header and a row for each of the two rounds.
  ASSERT_EQ(csv.size(), 3u);
  // Without --columns the headers are bare names; the units appear in the headers when columns are
  // picked, as the next test shows.
  EXPECT_EQ(csv[0],
            "id,time,data_id,record_id,hex,supply,outdoor,pressure,pump_on,mode,alarm,level,"
            "counter,trim");
  for (std::size_t i = 1; i < csv.size(); ++i) {
    const std::string& row = csv[i];
    // Must stop the test before the subtraction below: on a shorter row the unsigned difference
    // would wrap and substr would throw. sizeof counts the closing NUL, hence the minus 1.
    ASSERT_GE(row.size(), sizeof kCsvValues - 1);
    EXPECT_EQ(row.substr(row.size() - (sizeof kCsvValues - 1)), kCsvValues) << row;
  }
}

// --columns picks the CSV's columns; a value's header names its unit, the device's name
// is the last component of the port (no site file names it).
TEST_F(RegisterMapEndToEnd, HistoryCsvColumnsArePickedByNameWithTheirUnits) {
  // This run gets no --map, so the supply and pump_on listed below are worked out from the stored
  // bytes at the time of listing.
  ASSERT_EQ(RunHost({"--port", port, "--data-id", "300", "--rounds", "2", "--timeout", "0.3",
                     "--history", dir.File("history.db")}),
            0)
      << HostErrors();
  ASSERT_EQ(RunHost({"history", "--history", dir.File("history.db"), "--map", dir.File("map.json"),
                     "--csv", "--columns", "supply,pump_on,device,data_id"},
                    "csv"),
            0)
      << HostErrors("csv");
  const auto csv = ReadLines(HostOutFile("csv"));
  ASSERT_EQ(csv.size(), 3u);
  // The columns come in the order asked for, values before the device and data_id. pump_on has no
  // unit in the map, so its header has no brackets.
  EXPECT_EQ(csv[0], "supply [degC],pump_on,device,data_id");
  // For a port such as /dev/pts/4 this gives 4. Without a slash, npos + 1 wraps to 0 and the whole
  // name is taken.
  const std::string device = port.substr(port.rfind('/') + 1);
  for (std::size_t i = 1; i < csv.size(); ++i) EXPECT_EQ(csv[i], "30.1,1," + device + ",300");

  EXPECT_EQ(RunHost({"history", "--history", dir.File("history.db"), "--map", dir.File("map.json"),
                     "--csv", "--columns", "time,supplly"},
                    "unknown"),
            2);
  // The misspelt column is named in the message together with the columns there are, which include
  // those of the map.
  EXPECT_NE(HostErrors("unknown").find("no column 'supplly'; there are id, time, device, data_id,"
                                       " record_id, hex, supply, outdoor, pressure"),
            std::string::npos)
      << HostErrors("unknown");
}

TEST_F(RegisterMapEndToEnd, ASiteDeviceNamesItsMapBesideTheSiteFile) {
  // The map is named without a directory and no --map is given below, so the values can appear
  // only if the host finds map.json in the directory of the site file.
  std::ofstream(dir.File("site.json")) << R"({"devices": [{"name": "boiler", "port": ")" << port
                                       << R"(", "data_id": 7, "map": "map.json"}]})";
  ASSERT_EQ(RunHost({"--site", dir.File("site.json"), "--rounds", "1", "--timeout", "0.3",
                     "--records", dir.File("records.jsonl")}),
            0)
      << HostErrors();
  const auto lines = RecordLines();
  ASSERT_EQ(lines.size(), 1u) << HostErrors();
  EXPECT_NE(lines[0].find(std::string(R"("values":)") + kValues), std::string::npos) << lines[0];
}

TEST_F(RegisterMapEndToEnd, AMapWithAnAddressNeverReadStopsTheHostBeforePolling) {
  std::ofstream(dir.File("bad.json"))
      << R"({"registers": [{"name": "gap", "area": 5, "address": 20, "type": "u8"}]})";
  EXPECT_EQ(RunHost({"--port", port, "--rounds", "1", "--map", dir.File("bad.json"), "--records",
                     dir.File("records.jsonl")}),
            1);
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("entry 1 (\"gap\") area 5 address 20 is never read"), std::string::npos)
      << errors;
  // The map is turned down before the first round, so no record may have been written, with or
  // without values.
  EXPECT_TRUE(RecordLines().empty());
}

}  // namespace
