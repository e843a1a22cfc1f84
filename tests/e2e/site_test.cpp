// Several devices in one host: devices sharing a line are polled in turn, lines
// side by side, and a silent device costs only its own timeout.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_launcher.h"
#include "served_reads.h"
#include "sim_host.h"

namespace {

// The number between `before` and `after` in the closing summary, or -1.
int SummaryCount(const std::string& text, const std::string& before, const std::string& after) {
  // Searches from the end, so the closing summary is found even if the same words came earlier in
  // the log. With "[good] " and " rounds completed", the text "[good] 12 rounds completed" gives
  // 12.
  const std::size_t at = text.rfind(before);
  if (at == std::string::npos) return -1;
  const std::size_t from = at + before.size();
  const std::size_t to = text.find(after, from);
  if (to == std::string::npos || to == from) return -1;
  const std::string digits = text.substr(from, to - from);
  // Nine digits at most keep std::stoi within an int, since 999999999 is below 2147483647. Any
  // other character between the two texts gives -1.
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return -1;
  return std::stoi(digits);
}

using namespace std::chrono_literals;

// A test starts its simulators first, since the site file needs their port paths, then writes
// site.json and runs the host with HostArgs. The records file stays between runs of the same test,
// so counts taken after a second run include the first.
class Site : public ::testing::Test, protected SimHost {
 protected:
  void WriteSite(const std::string& json) { std::ofstream(dir.File("site.json")) << json; }
  std::vector<std::string> HostArgs(std::vector<std::string> extra) {
    // Without --rounds among the extra arguments the host polls until it is signalled, which the
    // timing tests rely on. The short timeout keeps a silent device cheap.
    std::vector<std::string> args = {"--site",  dir.File("site.json"), "--records",
                                     Records(), "--timeout",           "0.2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Records per data identifier.
  std::map<unsigned, int> RecordsPerDevice() {
    // Counts the lines that carry a record. A data_id without any has no entry, so comparing the
    // whole map also shows records that nobody expected.
    std::map<unsigned, int> count;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value v;
      Json::Reader().parse(line, v);
      if (v.isMember("hex")) ++count[v["data_id"].asUInt()];
    }
    return count;
  }
  // The records of one data identifier.
  std::vector<std::vector<unsigned char>> RecordsOf(unsigned data_id) {
    std::vector<std::vector<unsigned char>> records;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value v;
      Json::Reader().parse(line, v);
      if (v.isMember("hex") && v["data_id"].asUInt() == data_id) {
        records.push_back(FromHex(v["hex"].asString()));
      }
    }
    return records;
  }
};

TEST_F(Site, PollsSharedAndSeparateLines) {
  const std::string a = StartSimulator({"--address", "5", "--address", "6"}, "a");
  const std::string b = StartSimulator({"--address", "5"}, "b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Address 5 exists on both lines, so the address alone does not tell a5 from b5. b5 has no
  // config and is expected at address 5 as well.
  WriteSite(R"({"devices": [
    {"name": "a5", "port": ")" +
            a + R"(", "data_id": 1, "config": {"address": 5}},
    {"name": "a6", "port": ")" +
            a + R"(", "data_id": 2, "config": {"address": 6},
     "controls": [{"code": 320, "request": {"signal_id": "140800280010"}}]},
    {"name": "b5", "port": ")" +
            b + R"(", "data_id": 3}]})");
  // Each device gets three rounds, not the host as a whole: the map below expects three records
  // for each of them.
  const auto host = StartHost(HostArgs({"--rounds", "3"}));
  ASSERT_EQ(host->Wait(30s), 0) << HostErrors();
  EXPECT_EQ(RecordsPerDevice(), (std::map<unsigned, int>{{1, 3}, {2, 3}, {3, 3}}));
  // Each record holds its own device's registers: a device's line, bus address and
  // record are never mixed up.
  const struct {
    unsigned data_id;
    // The name its simulator was started under, which selects the log of the line the device is
    // on.
    const char* sim;
    int address;
  } devices[] = {{1, "a", 5}, {2, "a", 6}, {3, "b", 5}};
  for (const auto& d : devices) {
    const std::vector<ServedRead> served = ReadServedLog(ServedLog(d.sim));
    for (const auto& record : RecordsOf(d.data_id)) {
      // Looks only at replies from the device's own address in the log of its own line. A register
      // that was never served, or was served with two values, counts as a difference too.
      EXPECT_EQ(RecordDifferences(record, served, d.address), "") << "data_id " << d.data_id;
    }
  }
  const std::string errors = HostErrors();
  for (const char* name : {"[a5] 3 rounds completed", "[a6] 3 rounds completed",
                           "[b5] 3 rounds completed", "[a6] control 320"}) {
    EXPECT_NE(errors.find(name), std::string::npos) << name << "\n" << errors;
  }
  EXPECT_NE(errors.find("turnaround per frame"), std::string::npos) << errors;
}

// Each record names its device, in the records file and in the history, which lists one
// device's records by its name.
TEST_F(Site, HistoryListsOneDeviceByItsName) {
  const std::string a = StartSimulator({"--address", "5", "--address", "6"}, "a");
  ASSERT_FALSE(a.empty());
  // The quotes inside the second name have to survive the site file, the records, the history and
  // the command line.
  WriteSite(R"({"devices": [
    {"name": "boiler", "port": ")" +
            a + R"(", "data_id": 1, "config": {"address": 5}},
    {"name": "pump \"north\"", "port": ")" +
            a + R"(", "data_id": 2, "config": {"address": 6}}]})");
  ASSERT_EQ(RunHost(HostArgs({"--rounds", "2", "--history", History()})), 0) << HostErrors();
  std::map<std::string, std::vector<unsigned>> lines_by_device;
  for (const std::string& line : ReadLines(Records())) {
    Json::Value v;
    Json::Reader().parse(line, v);
    if (v.isMember("hex")) lines_by_device[v["device"].asString()].push_back(v["data_id"].asUInt());
  }
  // Each name goes with its own data_id in both of its rounds; one swapped record would put a 1
  // among the 2s.
  EXPECT_EQ(lines_by_device, (std::map<std::string, std::vector<unsigned>>{
                                 {"boiler", {1, 1}}, {"pump \"north\"", {2, 2}}}));

  ASSERT_EQ(RunHost({"history", "--history", History(), "--device", "pump \"north\""}, "list", 10s),
            0)
      << HostErrors("list");
  const std::vector<std::string> listed = ReadLines(HostOutFile("list"));
  ASSERT_EQ(listed.size(), 2u);
  for (const std::string& line : listed) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(line, v)) << line;
    EXPECT_EQ(v["device"].asString(), "pump \"north\"") << line;
    EXPECT_EQ(v["data_id"].asUInt(), 2u) << line;
  }
  // The records were made moments ago, so --since -1h keeps them all and the CSV shows the filter
  // by device: two rows for boiler, none for the other.
  ASSERT_EQ(RunHost({"history", "--history", History(), "--device", "boiler", "--since", "-1h",
                     "--csv", "--columns", "device,data_id"},
                    "csv", 10s),
            0)
      << HostErrors("csv");
  EXPECT_EQ(ReadLines(HostOutFile("csv")),
            (std::vector<std::string>{"device,data_id", "boiler,1", "boiler,1"}));
  // A device is matched by its whole name: "pump" is the start of a known name and is still
  // refused, with the known names listed.
  EXPECT_EQ(RunHost({"history", "--history", History(), "--device", "pump"}, "unknown", 10s), 1);
  EXPECT_NE(HostErrors("unknown").find("no device \"pump\" in it; it knows \"boiler\","
                                       " \"pump \\\"north\\\"\""),
            std::string::npos)
      << HostErrors("unknown");
}

TEST_F(Site, ASilentDeviceOnASharedLineCostsOnlyItsOwnTimeout) {
  const std::string a = StartSimulator({"--address", "5"}, "a");
  ASSERT_FALSE(a.empty());
  // The simulator answers for address 5 alone, so the device at address 7 stays silent while
  // sharing the line.
  WriteSite(R"({"devices": [
    {"name": "good", "port": ")" +
            a + R"(", "data_id": 1, "config": {"address": 5}},
    {"name": "gone", "port": ")" +
            a + R"(", "data_id": 2, "config": {"address": 7}}]})");
  const auto host = StartHost(HostArgs({}));
  // Natively four rounds take well under 1.5 s; the bound only matters on a loaded machine
  // or under an emulator, where the time a round takes says nothing about the scheduling.
  const auto deadline = std::chrono::steady_clock::now() + ForTarget(6000ms);
  // Watches the records file while the host runs. Reaching the deadline does not fail the test
  // here; the count is checked after the host has stopped.
  while (RecordsPerDevice()[1] < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // SIGTERM makes the host finish in order, with status 0 and the closing summary that
  // SummaryCount reads below.
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(5000ms)), 0) << HostErrors();
  const std::string errors = HostErrors();
  // The text ends at 0.2 so that any further digits of the measured time still match.
  EXPECT_NE(errors.find("[gone] round 1 abandoned after 0.2"), std::string::npos) << errors;
  EXPECT_NE(errors.find("no answer in time"), std::string::npos) << errors;
  EXPECT_GE(RecordsPerDevice()[1], 4) << errors;
  // The silent device's turns cost the line only their timeout: the good device has a
  // round between every two of them.
  const int good = SummaryCount(errors, "[good] ", " rounds completed");
  // The 0 is part of the text searched for, so a single completed round of the silent device would
  // give -1 and fail the check below.
  const int gone = SummaryCount(errors, "[gone] 0 rounds completed, ", " abandoned");
  ASSERT_GE(good, 4) << errors;
  ASSERT_GE(gone, 1) << errors;
  // With a good round between every two silent turns, n silent turns have at least n - 1 good
  // rounds between them. With 4 good rounds, 5 silent ones are still allowed and 6 are not.
  EXPECT_LE(gone, good + 1) << errors;
}

// The site file's timing: the top level's interval of an hour for every device, one
// device's own interval of 0 and another's max_failures; the command line's --interval
// over all of them. Nothing here depends on how fast a round is.
TEST_F(Site, PollsEachDeviceWithItsOwnTimingAndTheCommandLineOverIt) {
  const std::string a = StartSimulator({"--address", "5", "--address", "6"}, "a");
  ASSERT_FALSE(a.empty());
  // fast overrides the hour with 0, slow takes it from the top level, and gone, at an address
  // nobody answers for, is given up after its first abandoned round.
  WriteSite(R"({"interval": 3600, "devices": [
    {"name": "fast", "port": ")" +
            a + R"(", "data_id": 1, "config": {"address": 5}, "interval": 0},
    {"name": "slow", "port": ")" +
            a + R"(", "data_id": 2, "config": {"address": 6}},
    {"name": "gone", "port": ")" +
            a + R"(", "data_id": 3, "config": {"address": 7}, "max_failures": 1}]})");
  const auto host = StartHost(HostArgs({}));
  const auto deadline = std::chrono::steady_clock::now() + ForTarget(10000ms);
  // Four records of fast show that it does not wait for the hour of slow on the same line.
  while (RecordsPerDevice()[1] < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  host->Signal(SIGTERM);
  // Although the run is ended by SIGTERM, the status is 4 and not 0, because a device was given up
  // on the way.
  EXPECT_EQ(host->Wait(ForTarget(5000ms)), 4) << "a device was given up\n" << HostErrors();
  std::map<unsigned, int> records = RecordsPerDevice();
  EXPECT_GE(records[1], 4) << HostErrors();
  // The first round comes at once and not after the interval, hence one record and not none.
  EXPECT_EQ(records[2], 1) << "the next round of slow is an hour away\n" << HostErrors();
  EXPECT_EQ(records.count(3), 0u);
  EXPECT_NE(HostErrors().find("[gone] given up after 1 round in a row was abandoned"),
            std::string::npos)
      << HostErrors();

  // --interval applies to every device, over the file's members.
  ASSERT_EQ(RunHost(HostArgs({"--interval", "0", "--rounds", "2"}), "again", ForTarget(30000ms)), 4)
      << HostErrors("again");
  records = RecordsPerDevice();
  // Both runs write to the same records file, so the counts add up. The first run may have gone
  // past 4 before it stopped, hence at least 6 for fast.
  EXPECT_GE(records[1], 4 + 2);
  // Exactly 3: one record from the first run and two from this one. With the hour from the site
  // file still in force, the second round of slow would not have come in time.
  EXPECT_EQ(records[2], 1 + 2) << HostErrors("again");

  // --once is one round per device and its verdict: the silent device is not given up.
  EXPECT_EQ(RunHost(HostArgs({"--once"}), "once", ForTarget(30000ms)), 6) << HostErrors("once");
}

TEST_F(Site, RefusesASiteItCannotUse) {
  // Each row is a site with one mistake and a part of the message it must cause. The parts name
  // the place in the file, such as devices[0].data_id, so a refusal for another reason does not
  // pass.
  struct Case {
    std::string site;
    const char* message;
  } cases[] = {
      {"{}", "needs \"devices\""},
      {R"({"devices": [{"port": "/dev/null"}]})", "needs \"data_id\""},
      {R"({"devices": [{"data_id": 1}]})", "needs \"port\""},
      {R"({"devices": [{"port": "p", "data_id": -4}]})",
       "devices[0].data_id: must be a whole number"},
      {R"({"devices": [{"port": "p", "data_id": 1, "config": 3}]})",
       "devices[0].config: must be an object"},
      {R"({"devices": [{"port": "p", "data_id": 1}, {"port": "q", "data_id": 1}]})",
       "share data_id 1"},
      {R"({"devices": [{"name": "x", "port": "p", "data_id": 1},
                       {"name": "x", "port": "q", "data_id": 2}]})",
       "named \"x\""},
      {R"({"devices": [{"port": "p", "data_id": 1, "controls": [{"code": "a"}]}]})",
       "devices[0].controls[0].code: must be a whole number"},
      {R"({"devices": [{"port": "p", "data_id": 1}], "ports": {"p": {"rs485": {"enabled": 1}}}})",
       "ports.p.rs485.enabled: must be true or false"},
      {R"({"devices": [{"port": "p", "data_id": 1}],
           "ports": {"p": {"rs485": {"delay_after_send_ms": 101}}}})",
       "from 0 to 100"},
      {R"({"devices": [{"port": "p", "data_id": 1}], "ports": {"p": {"rs458": {}}}})",
       "ports.p.rs458: unknown member (did you mean \"rs485\"?)"},
      {R"({"devices": [{"port": "p", "data_id": 1}], "ports": {"q": {"discard_echo": true}}})",
       "/q has settings but no device"},
  };
  for (const Case& c : cases) {
    WriteSite(c.site);
    // The errors of the case before must go, or its message could be taken for this one's.
    std::remove(dir.File("host.err").c_str());
    const auto host = StartHost(HostArgs({}));
    // No simulator runs in this test: the host has to refuse the site by itself and exit with 1,
    // without any answer from a line.
    EXPECT_EQ(host->Wait(10s), 1) << c.site;
    EXPECT_NE(HostErrors().find(c.message), std::string::npos) << HostErrors();
  }
}

TEST_F(Site, AppliesPortSettingsAndNotesWhatAPseudoTerminalCannotDo) {
  const std::string a = StartSimulator({}, "a");
  // The settings are keyed by the same port path that the device names; settings for a port
  // without a device are refused, as the last case above shows.
  WriteSite(R"({"devices": [{"name": "x", "port": ")" + a + R"(", "data_id": 1}],
                "ports": {")" +
            a + R"(": {"rs485": {"enabled": true, "delay_before_send_ms": 1},
                                          "discard_echo": true}}})");
  const auto host = StartHost(HostArgs({"--rounds", "2"}));
  // A pseudo-terminal has no RS-485 mode. The host mentions it and goes on, so the status is still
  // 0.
  ASSERT_EQ(host->Wait(20s), 0) << HostErrors();
  EXPECT_NE(HostErrors().find("RS-485"), std::string::npos) << HostErrors();
  EXPECT_EQ(RecordsPerDevice()[1], 2) << "the echo of nothing drops nothing";
}

TEST_F(Site, RefusesTwoDevicesWithOneAddressOnALine) {
  const std::string a = StartSimulator({}, "a");
  // Neither device has a config, so both fall to address 5, and two answers to one request would
  // collide on the line.
  WriteSite(R"({"devices": [{"name": "x", "port": ")" + a + R"(", "data_id": 1},
                            {"name": "y", "port": ")" +
            a + R"(", "data_id": 2}]})");
  const auto host = StartHost(HostArgs({}));
  EXPECT_EQ(host->Wait(10s), 1);
  EXPECT_NE(HostErrors().find("share bus address 5"), std::string::npos) << HostErrors();
}

}  // namespace

// Controls by name, end to end: the site file names a writable scaled entry of the
// device's map, the host turns the engineering value into the byte, and the simulator's
// register holds it in the next round's reply.
class SiteNamedControl : public Site {
 protected:
  // The value is pasted in as JSON text, so "21.5" becomes a number and not a string. The port is
  // that of the simulator, which must therefore be started first.
  void WriteMapAndSite(const std::string& value) {
    // A u8 with a scale of 0.25 reaches from 0 to 255 * 0.25 = 63.75 in steps of 0.25.
    std::ofstream(dir.File("map.json")) << R"({"registers": [
        {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25,
         "unit": "C", "writable": true}]})";
    WriteSite(R"({"devices": [{"name": "boiler", "port": ")" + port +
              R"(", "data_id": 1, "map": "map.json",
                 "controls": [{"name": "setpoint", "value": )" +
              value + "}]}]}");
  }
  // Register 2 of area 5 in each reply of the block that reads it (addresses 1-14).
  std::vector<int> ServedSetpoints() {
    std::vector<int> values;
    for (const ServedRead& r : ReadServedLog(ServedLog())) {
      // The block starts at register 1, so register 2 is at index 1, and the size is checked
      // before that byte is taken. Replies logged with a fault are left out.
      if (r.area == 5 && r.start == 1 && r.data.size() > 1 && r.faults.empty()) {
        values.push_back(r.data[1]);
      }
    }
    return values;
  }
};

TEST_F(SiteNamedControl, MovesTheRegisterToTheConvertedByte) {
  // The register starts at 7, so a reply sent before the write would show up as a 7 in the list.
  std::ofstream(dir.File("registers.json")) << R"({"5": {"2": 7}})";
  ASSERT_FALSE(StartSimulator({"--verbose", "--registers", dir.File("registers.json")}).empty());
  WriteMapAndSite("21.5");  // 21.5 / 0.25 = 86
  ASSERT_EQ(RunHost(HostArgs({"--rounds", "3"})), 0) << HostErrors();
  // An empty list would equal the empty expectation below, so it is ruled out first.
  const std::vector<int> served = ServedSetpoints();
  ASSERT_FALSE(served.empty());
  // It held 7; the site's controls go before the first round.
  EXPECT_EQ(served, std::vector<int>(served.size(), 86));
  const std::string seen = StopSimulator();
  // One write over three rounds: the control is sent once at the start and not repeated in every
  // round.
  EXPECT_NE(seen.find(", writes 1,"), std::string::npos) << seen;
}

TEST_F(SiteNamedControl, AValueOutOfRangeIsRefusedBeforeAnythingGoesOnTheLine) {
  ASSERT_FALSE(StartSimulator({"--verbose"}).empty());
  // 99.5 / 0.25 = 398, which does not fit in a byte. The host must refuse it and not cut it down
  // to 255 or wrap it.
  WriteMapAndSite("99.5");
  EXPECT_NE(RunHost(HostArgs({"--rounds", "1"})), 0);
  EXPECT_NE(HostErrors().find("devices[0].controls[0]: device boiler: setpoint: 99.5 is out of "
                              "range 0 to 63.75 (register area 5 address 2, byte 0 to 255)"),
            std::string::npos)
      << HostErrors();
  // The log of reads and the count of writes are checked apart, because a read served before the
  // refusal would not show among the writes.
  EXPECT_TRUE(ReadServedLog(ServedLog()).empty()) << "nothing was polled either";
  const std::string seen = StopSimulator();
  EXPECT_NE(seen.find(", writes 0,"), std::string::npos) << seen;
}
