// End to end: qrxhost loads the real module and polls tq8031-sim over a
// pseudo-terminal.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/crc.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_launcher.h"
#include "history_query.h"
#include "served_reads.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

Json::Value ParseLine(const std::string& line) {
  Json::Value value;
  Json::Reader reader;
  reader.parse(line, value);
  return value;
}

class HostAgainstSimulator : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  std::vector<std::string> PollArgs(const std::string& rounds) {
    WriteConfig(R"({"address": 5})");
    return {"--port", port, "--config", dir.File("device.json"), "--data-id", "300", "--rounds",
            rounds,
            // An emulated host under a loaded machine can answer later than that.
            "--timeout", UnderEmulator() ? "1.5" : "0.3", "--records", Records(), "--history",
            History()};
  }
  void WriteConfig(const std::string& json) { std::ofstream(dir.File("device.json")) << json; }
  std::vector<ServedRead> Served() { return ReadServedLog(ServedLog()); }

  std::vector<Json::Value> Lines(const char* key) {
    std::vector<Json::Value> found;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value value = ParseLine(line);
      if (value.isMember(key)) found.push_back(value);
    }
    return found;
  }
};

TEST_F(HostAgainstSimulator, FullRoundsRecordTheSimulatorsRegisters) {
  StartSimulator({"--address", "5", "--seed", "7"});
  std::vector<std::string> args = PollArgs("3");
  args.insert(args.end(), {"--log-level", "debug"});  // a status line per completed round
  ASSERT_EQ(RunHost(args), 0) << HostErrors();
  const auto records = Lines("hex");
  ASSERT_EQ(records.size(), 3u) << HostErrors();
  const std::vector<ServedRead> served = Served();
  EXPECT_EQ(RoundDifferences(served, 3), "") << "the blocks asked for, in order";
  for (const Json::Value& record : records) {
    EXPECT_EQ(record["record_id"].asInt(), 5112);
    EXPECT_EQ(record["data_id"].asUInt(), 300u);
    const std::string hex = record["hex"].asString();
    ASSERT_EQ(hex.size(), 374u);
    EXPECT_EQ(hex.substr(0, 8), "2c010000") << "the data identifier, little-endian";
    EXPECT_EQ(RecordDifferences(FromHex(hex), served, 5), "");
  }
  EXPECT_EQ(CountOf(HostErrors(), "completed in"), 3) << HostErrors();
  EXPECT_NE(ReadFile(Trace()).find("rvSize is 0"), std::string::npos)
      << "standard output carries the module's trace";
  // The closing summary at debug level says why the loop woke, over the run and after the
  // first round (three rounds of one device: two after it).
  EXPECT_EQ(CountOf(HostErrors(), "qrxhost: loop wake-ups: "), 1) << HostErrors();
  EXPECT_EQ(CountOf(HostErrors(), "; after every device's first round, per device-round "), 1)
      << HostErrors();
}

TEST_F(HostAgainstSimulator, AFaultAbandonsOneRoundAndTheNextCompletes) {
  const char* faults[][2] = {{"--bad-checksum", "nth:3"},
                             {"--bad-handshake", "nth:4"},
                             {"--silent", "nth:5"},
                             {"--short-reply", "nth:3"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[0]);
    StartSimulator({fault[0], fault[1]});
    ASSERT_EQ(RunHost(PollArgs("2")), 0) << HostErrors();
    const std::string errors = HostErrors();
    EXPECT_NE(errors.find("2 rounds completed, 1 abandoned"), std::string::npos) << errors;
    const auto records = Lines("hex");
    EXPECT_EQ(records.size(), 2u);
    for (const Json::Value& record : records) {
      EXPECT_EQ(RecordDifferences(FromHex(record["hex"].asString()), Served(), 5), "")
          << "only what the device sent is published";
    }
    for (const char* file : {"host.err", "records.jsonl", "history.db"}) {
      std::remove(dir.File(file).c_str());
    }
  }
}

// A reply one register short under a right checksum would fill the block's tail with its
// checksum and an earlier reply's bytes: the round is abandoned and nothing published.
TEST_F(HostAgainstSimulator, AShortReplyUnderARightChecksumIsNeverPublished) {
  StartSimulator({"--short-reply", "always"});
  WriteConfig(R"({"address": 5})");
  const auto host = StartHost({"--port", port, "--config", dir.File("device.json"), "--data-id",
                               "300", "--timeout", "0.3", "--rounds", "1", "--records", Records(),
                               "--history", History()});
  // Three rounds tried (counted in the simulator's log, which holds under an emulator
  // too), and time for a fourth to go wrong.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Served().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(host->Wait(300ms).has_value()) << "no round completes";
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(5s), 0) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("0 rounds completed, "), std::string::npos) << errors;
  EXPECT_NE(errors.find("at step 30: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("refused an answer"), std::string::npos) << errors;
  EXPECT_TRUE(Lines("hex").empty()) << "nothing published";
  const std::vector<ServedRead> served = Served();
  ASSERT_GE(served.size(), 2u);
  for (const ServedRead& read : served) {
    EXPECT_EQ(read.start, 1) << "every round stops at its first block";
    EXPECT_EQ(read.faults, "short-reply");
  }
}

// A port that checks parity hands on a character the line corrupted as a NUL. Here the
// registers are all zero, so the NUL for a digit of "00" leaves both the pair's value and
// the sum right: only the digit rule refuses the reply.
TEST_F(HostAgainstSimulator, AReplyWithANulForADigitIsRefusedEvenUnderARightSum) {
  std::ofstream(dir.File("zeros.json")) << "{}";
  StartSimulator({"--registers", dir.File("zeros.json"), "--nul-char", "nth:2"});
  ASSERT_EQ(RunHost(PollArgs("2")), 0) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("2 rounds completed, 1 abandoned"), std::string::npos) << errors;
  EXPECT_NE(errors.find("round 1 abandoned after"), std::string::npos) << errors;
  EXPECT_NE(errors.find("at step 31: the driver refused an answer"), std::string::npos) << errors;
  const std::vector<ServedRead> served = Served();
  ASSERT_GE(served.size(), 2u);
  EXPECT_EQ(served[1].faults, "nul-char");
  const auto records = Lines("hex");
  ASSERT_EQ(records.size(), 2u);
  for (const Json::Value& record : records) {
    EXPECT_EQ(RecordDifferences(FromHex(record["hex"].asString()), served, 5), "");
  }
}

TEST_F(HostAgainstSimulator, ASilentDeviceCostsOnlyItsTimeout) {
  StartSimulator({"--address", "9"});  // nobody answers address 5
  WriteConfig(R"({"address": 5})");
  const auto host = StartHost(
      {"--port", port, "--config", dir.File("device.json"), "--timeout", "0.2", "--rounds", "1"});
  EXPECT_FALSE(host->Wait(ForTarget(1500ms)).has_value()) << "it keeps trying";
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(5s), 0) << HostErrors();
  const std::string errors = HostErrors();
  // Its failure is told once, not a line per round; the summary counts them all. (The
  // signal may also cut a round short, which is told as interrupted.)
  EXPECT_EQ(CountOf(errors, "no answer in time"), 1) << errors;
  EXPECT_NE(errors.find("at step 30: no answer in time"), std::string::npos) << errors;
  const auto summary = errors.find("0 rounds completed, ");
  ASSERT_NE(summary, std::string::npos) << errors;
  EXPECT_GE(std::stoi(errors.substr(summary + 20)), 3) << errors;
  EXPECT_NE(errors.find("stopped by signal"), std::string::npos) << errors;
}

TEST_F(HostAgainstSimulator, ControlRequestsAreAcknowledgedOrRefused) {
  StartSimulator({});
  std::vector<std::string> args = PollArgs("1");
  args.insert(args.end(), {"--control", "320", R"({"signal_id": "140800280010"})"});
  ASSERT_EQ(RunHost(args), 0) << HostErrors();
  auto controls = Lines("control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0]["control"].asInt(), 320);
  EXPECT_EQ(controls[0]["result"].asInt(), 1);
  const auto record = FromHex(Lines("hex").at(0)["hex"].asString());
  EXPECT_EQ(record.at(179), 1) << "the next round reads the written register back";

  std::remove(Records().c_str());
  std::remove(History().c_str());
  StartSimulator({"--writable", "none"});
  args = PollArgs("0");
  args.insert(args.end(),
              {"--control", "310", R"({"signal_id": "150800310010", "SetValue": "25"})"});
  EXPECT_EQ(RunHost(args), 3) << "a refused control makes the exit status non-zero";
  controls = Lines("control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0]["result"].asInt(), 3);
  EXPECT_NE(HostErrors().find("refused by the device"), std::string::npos) << HostErrors();
}

TEST_F(HostAgainstSimulator, AnUnrecognisedControlIsReportedAndFails) {
  StartSimulator({});
  std::vector<std::string> args = PollArgs("0");
  args.insert(args.end(), {"--control", "320", R"({"signal_id": "nothing"})"});
  EXPECT_EQ(RunHost(args), 3);
  const auto controls = Lines("control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0]["result"].asInt(), -1);
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("did not recognise"), std::string::npos) << errors;
}

// A value without a digit would be written as 0 by a device that read it as atoi does;
// the host refuses the request before anything goes out.
TEST_F(HostAgainstSimulator, ASetValueWithoutDigitsIsRefusedAndNothingGoesOnTheLine) {
  StartSimulator({"--verbose"});
  std::vector<std::string> args = PollArgs("0");
  args.insert(args.end(),
              {"--control", "310", R"({"signal_id": "150800310010", "SetValue": "abc"})"});
  EXPECT_EQ(RunHost(args), 2);
  EXPECT_TRUE(Lines("control").empty());
  EXPECT_NE(HostErrors().find("\"SetValue\" must be a whole number from -128 to 255"),
            std::string::npos)
      << HostErrors();
  const std::string seen = StopSimulator();
  EXPECT_NE(seen.find("handshakes 0, data replies 0, writes 0, NAKs 0, ignored requests 0, "
                      "malformed frames 0, polls for others 0, stray bytes 0"),
            std::string::npos)
      << seen;
}

TEST_F(HostAgainstSimulator, TheCachedRecordIsHandedBackOnRestart) {
  StartSimulator({"--seed", "3"});
  ASSERT_EQ(RunHost(PollArgs("1")), 0) << HostErrors();
  const auto first = FromHex(Lines("hex").at(0)["hex"].asString());
  std::remove(Records().c_str());
  ASSERT_EQ(RunHost(PollArgs("0")), 0) << HostErrors();
  const auto reloaded = Lines("hex");
  ASSERT_EQ(reloaded.size(), 1u) << "published at once, without a round";
  const auto again = FromHex(reloaded[0]["hex"].asString());
  EXPECT_EQ(std::vector<unsigned char>(again.begin(), again.begin() + 180),
            std::vector<unsigned char>(first.begin(), first.begin() + 180));
  EXPECT_NE(HostErrors().find("handed the cached record 5112"), std::string::npos) << HostErrors();
}

TEST_F(HostAgainstSimulator, ACacheReloadIsNeverStoredAsAReading) {
  StartSimulator({"--seed", "3"});
  ASSERT_EQ(RunHost(PollArgs("1")), 0) << HostErrors();
  ASSERT_EQ(ReadHistory(History()).hex.size(), 1u);
  // Three starts on a port that never opens (a file, not a terminal): the cache is handed
  // back each time.
  std::ofstream(dir.File("not-a-tty")) << "";
  std::vector<std::string> args = PollArgs("1");
  args[1] = dir.File("not-a-tty");
  for (int start = 0; start < 3; ++start) EXPECT_EQ(RunHost(args), 1) << HostErrors();
  EXPECT_EQ(ReadHistory(History()).hex.size(), 1u) << "no reading was taken, so none was stored";
  const auto lines = Lines("hex");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(lines[0].isMember("cached"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i]["cached"].asBool()) << "line " << i;
  }
}

// A cached row as the history keeps it: CRC-32 over data_id and record_id (4 bytes each,
// little-endian), then the bytes.
std::uint32_t CacheCrc(std::uint32_t data_id, std::uint32_t record_id,
                       const std::vector<unsigned char>& bytes) {
  boost::crc_32_type crc;
  for (const std::uint32_t v : {data_id, record_id}) {
    for (int i = 0; i < 4; ++i) crc.process_byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

TEST_F(HostAgainstSimulator, OnlyTheDevicesOwnRecordKindIsHandedBack) {
  StartSimulator({"--seed", "3"});
  ASSERT_EQ(RunHost(PollArgs("1")), 0) << HostErrors();
  const auto record = FromHex(Lines("hex").at(0)["hex"].asString());
  {
    // The device's record, sound, but filed under another identifier, as an older host
    // could have kept it; and nothing under 5112.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(History().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM record_cache", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO record_cache VALUES(300, 7, ?, ?)", -1, &insert,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(insert, 1, record.data(), static_cast<int>(record.size()), nullptr);
    sqlite3_bind_int64(insert, 2, CacheCrc(300, 7, record));
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  std::remove(Records().c_str());
  ASSERT_EQ(RunHost(PollArgs("0")), 0) << HostErrors();
  EXPECT_TRUE(Lines("hex").empty()) << "nothing was handed back";
  EXPECT_EQ(HostErrors().find("handed the cached record"), std::string::npos) << HostErrors();
  EXPECT_EQ(HostErrors().find("checksum"), std::string::npos)
      << "the row is sound; it is its identifier that keeps it from the device\n"
      << HostErrors();
}

TEST_F(HostAgainstSimulator, HistoryListsWhatWasStored) {
  StartSimulator({});
  ASSERT_EQ(RunHost(PollArgs("2")), 0) << HostErrors();
  ASSERT_EQ(RunHost({"history", "--history", History(), "--data-id", "300"}, "list", 10s), 0)
      << HostErrors("list");
  const auto lines = ReadLines(HostOutFile("list"));
  const auto records = Lines("hex");
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(ParseLine(lines[i])["hex"], records[i]["hex"]) << "oldest first";
  }
  ASSERT_EQ(RunHost({"history", "--history", History(), "--csv"}, "csv", 10s), 0);
  EXPECT_EQ(ReadLines(HostOutFile("csv")).size(), 3u) << "a header and two rows";
  EXPECT_EQ(RunHost({"history", "--history", dir.File("typo.db")}, "typo", 10s), 1);
  EXPECT_NE(HostErrors("typo").find(dir.File("typo.db") + ": no such file"), std::string::npos)
      << HostErrors("typo");
  std::ifstream created(dir.File("typo.db"));
  EXPECT_FALSE(created.good()) << "reading never creates a database";
}

TEST_F(HostAgainstSimulator, SetupFailuresAreNamedAndFail) {
  StartSimulator({});
  struct Case {
    std::vector<std::string> args;
    std::string config;
    const char* message;
  } cases[] = {
      // A port that is missing is waited for; one that is no terminal cannot be used.
      {{"--port", "/dev/null"}, "{}", "serial port /dev/null: not a terminal"},
      {{"--port", port, "--module", "/nonexistent/m.so"}, "{}", "cannot load module"},
      {{"--port", port}, "{\"address\": ", "is not valid JSON"},
      {{"--port", port}, "[1]", "must be a JSON object"},
      {{"--port", port}, R"({"address": 300})", "\"address\""},
      {{"--port", port}, R"({"appSetting": {"b_mode": [3]}})", "cannot read its configuration"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.config);
    std::remove(dir.File("host.err").c_str());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", dir.File("device.json"), "--rounds", "1"});
    EXPECT_EQ(RunHost(args), 1) << c.message;
    EXPECT_NE(HostErrors().find(c.message), std::string::npos) << HostErrors();
  }
}

}  // namespace
