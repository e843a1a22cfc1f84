// qrxhost as a user runs it: `check` and the poll command refuse a misspelt site
// file naming the mistake before any port or file is touched, the packaged site
// files pass, and the module's trace goes where --trace says.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// `text` against `pattern`, where 9 stands for any digit and every other character
// for itself.
bool MatchesDigits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// RFC 3339 with the offset from UTC, as the records lines carry it.
bool IsRfc3339WithOffset(const std::string& time) {
  return MatchesDigits(time, "9999-99-99T99:99:99+99:99") ||
         MatchesDigits(time, "9999-99-99T99:99:99-99:99");
}

class Command : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // Runs qrxhost with `args` and returns its exit status (-1 when it hangs).
  int Run(std::vector<std::string> args, const std::string& name = "host") {
    args.insert(args.begin(), QRXHOST);
    std::remove(dir.File(name + ".out").c_str());
    std::remove(dir.File(name + ".err").c_str());
    ChildProcess host(args, dir.File(name + ".out"), dir.File(name + ".err"));
    return host.Wait(30s).value_or(-1);
  }
  std::string Out(const std::string& name = "host") { return ReadFile(dir.File(name + ".out")); }
  std::string Err(const std::string& name = "host") { return ReadFile(dir.File(name + ".err")); }
  std::string StartSimulator() {
    sim = std::make_unique<ChildProcess>(std::vector<std::string>{QRX_SIM, "--pty"},
                                         dir.File("sim.out"), dir.File("sim.err"));
    return WaitForFirstLine(dir.File("sim.out"), 5s);
  }
  bool Exists(const std::string& name) {
    struct stat st {};
    return stat(dir.File(name).c_str(), &st) == 0;
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> sim;
};

TEST_F(Command, AMisspeltMemberAnywhereFailsCheckAndPollNamingItBeforeAPortIsOpened) {
  struct Case {
    const char* site;
    const char* named;
  } cases[] = {
      {R"({"devices": [{"port": "@port", "data_id": 1}], "ports": {}, "devics": []})", "devics"},
      {R"({"devices": [{"port": "@port", "data_id": 1},
                       {"port": "@port", "data_id": 2, "config": {"address": 6},
                        "contols": [{"code": 320, "request": {}}]}]})",
       "devices[1].contols: unknown member (did you mean \"controls\"?)"},
      {R"({"devices": [{"port": "@port", "data_id": 1,
                        "controls": [{"code": 320, "requets": {}}]}]})",
       "devices[0].controls[0].requets: unknown member"},
      {R"({"devices": [{"port": "@port", "data_id": 1}],
           "ports": {"@port": {"rs485": {"enabeld": true}}}})",
       "rs485.enabeld: unknown member (did you mean \"enabled\"?)"},
      {R"({"devices": [{"port": "@port", "data_id": 1, "config": {"address": 256}}]})",
       "devices[0].config: device \"device 1\" refused its configuration"},
  };
  for (const Case& c : cases) {
    std::string site = c.site;
    for (auto at = site.find("@port"); at != std::string::npos; at = site.find("@port")) {
      site.replace(at, 5, dir.File("no-such-port"));
    }
    std::ofstream(dir.File("site.json")) << site;
    EXPECT_EQ(Run({"check", "--site", dir.File("site.json")}), 1) << c.named;
    EXPECT_NE(Err().find(c.named), std::string::npos) << Err();
    EXPECT_NE(Out().find("site.json: not valid"), std::string::npos) << Out();

    EXPECT_EQ(Run({"--site", dir.File("site.json"), "--history", dir.File("h.db"), "--records",
                   dir.File("r.jsonl")}),
              1)
        << c.named;
    EXPECT_NE(Err().find(c.named), std::string::npos) << Err();
    EXPECT_EQ(Err().find("cannot open"), std::string::npos) << "no port was tried\n" << Err();
    EXPECT_FALSE(Exists("h.db")) << "nothing was opened";
    EXPECT_FALSE(Exists("r.jsonl")) << "nothing was opened";
  }
}

TEST_F(Command, AWarningIsShownButTheSiteIsValid) {
  std::ofstream(dir.File("site.json"))
      << R"({"devices": [{"port": "/dev/null", "data_id": 1, "config": {"adress": 6}}]})";
  EXPECT_EQ(Run({"check", "--site", dir.File("site.json")}), 0) << Err();
  EXPECT_NE(Err().find("warning: devices[0].config.adress: is one letter from \"address\""),
            std::string::npos)
      << Err();
  EXPECT_NE(Out().find("site.json: valid, 1 device, 1 warning"), std::string::npos) << Out();
}

TEST_F(Command, ChecksADeviceConfigurationThroughTheModule) {
  std::ofstream(dir.File("good.json")) << R"({"address": 7, "appSetting": {"b_mode": 1}})";
  std::ofstream(dir.File("bad.json")) << R"({"address": "seven"})";
  EXPECT_EQ(Run({"check", "--config", dir.File("good.json")}), 0) << Err();
  EXPECT_NE(Out().find("good.json: valid"), std::string::npos) << Out();
  EXPECT_EQ(Run({"check", "--config", dir.File("bad.json")}), 1) << Err();
  EXPECT_NE(Err().find("\"address\" must be a whole number from 0 to 255"), std::string::npos)
      << Err();
}

TEST_F(Command, ThePackagedSiteFilesPassTheCheck) {
  EXPECT_EQ(Run({"check", "--site", QRX_SOURCE_DIR "/packaging/site.json"}), 0) << Err();
  EXPECT_NE(Out().find("site.json: valid, 0 devices"), std::string::npos) << Out();
  EXPECT_EQ(Run({"check", "--site", QRX_SOURCE_DIR "/packaging/site.json", "--require-devices"}),
            1);
  EXPECT_EQ(Run({"check", "--site", QRX_SOURCE_DIR "/packaging/site-example.json"}), 0) << Err();
  EXPECT_NE(Out().find("site-example.json: valid, 3 devices"), std::string::npos) << Out();
  // Its ports are the controller's: on another machine they are missing, and only that
  // is told.
  for (const std::string& line : ReadLines(dir.File("host.err"))) {
    EXPECT_NE(line.find("does not exist: its devices are polled once it appears"),
              std::string::npos)
        << "no other warning in the example: " << line;
  }
}

TEST_F(Command, ASiteWithoutDevicesPollsNothingAndSucceeds) {
  std::ofstream(dir.File("site.json")) << R"({"devices": []})";
  EXPECT_EQ(Run({"--site", dir.File("site.json")}), 0) << Err();
  EXPECT_NE(Err().find("names no devices: nothing to poll"), std::string::npos) << Err();
}

TEST_F(Command, TheTraceGoesWhereItIsToldAndRecordsStayOnStandardOutput) {
  const std::string port = StartSimulator();
  ASSERT_FALSE(port.empty());
  // Off: standard output carries the records lines and nothing else.
  ASSERT_EQ(Run({"--port", port, "--rounds", "2", "--records", "-", "--trace", "off"}), 0) << Err();
  const std::vector<std::string> lines = ReadLines(dir.File("host.out"));
  ASSERT_EQ(lines.size(), 2u) << Out();
  for (const std::string& line : lines) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(line, v)) << line;
    EXPECT_TRUE(v.isMember("hex")) << line;
    // RFC 3339, with the offset from UTC.
    EXPECT_TRUE(IsRfc3339WithOffset(v["time"].asString())) << line;
  }
  // A file: the trace is appended there, standard output stays empty.
  std::ofstream(dir.File("trace.log")) << "before\n";
  ASSERT_EQ(Run({"--port", port, "--rounds", "1", "--trace=" + dir.File("trace.log")}), 0) << Err();
  EXPECT_EQ(Out(), "");
  const std::string trace = ReadFile(dir.File("trace.log"));
  EXPECT_EQ(trace.rfind("before\n", 0), 0u) << "appended";
  EXPECT_GE(CountOf(trace, "rvSize is"), 1) << trace;
  // The default: standard output, as before.
  ASSERT_EQ(Run({"--port", port, "--rounds", "1"}), 0) << Err();
  EXPECT_GE(CountOf(Out(), "rvSize is"), 1) << Out();
  EXPECT_EQ(Run({"--port", port, "--rounds", "1", "--trace", dir.File("no/such/dir/t.log")}), 1);
  EXPECT_NE(Err().find("cannot open the trace file"), std::string::npos) << Err();
}

TEST_F(Command, OnceTellsWhetherEveryDeviceAnsweredOneRound) {
  const std::string port = StartSimulator();
  ASSERT_FALSE(port.empty());
  std::ofstream(dir.File("all.json")) << R"({"devices": [
      {"name": "boiler", "port": ")" + port + R"(", "data_id": 1}]})";
  ASSERT_EQ(Run({"--site", dir.File("all.json"), "--once", "--records", dir.File("r.jsonl")}), 0)
      << Err();
  ASSERT_EQ(ReadLines(dir.File("host.out")).size(), 1u) << "one line per device, no trace\n"
                                                        << Out();
  EXPECT_EQ(Out().rfind("boiler: answered in ", 0), 0u) << Out();
  EXPECT_EQ(ReadLines(dir.File("r.jsonl")).size(), 1u) << "one round";

  std::ofstream(dir.File("one-silent.json")) << R"({"devices": [
      {"name": "boiler", "port": ")" + port + R"(", "data_id": 1},
      {"name": "pump", "port": ")" + port + R"(", "data_id": 2, "config": {"address": 9}}]})";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"--site", dir.File("one-silent.json"), "--once", "--timeout", "0.3"}), 6) << Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "one round each, then done";
  const std::vector<std::string> lines = ReadLines(dir.File("host.out"));
  ASSERT_EQ(lines.size(), 2u) << Out();
  EXPECT_EQ(lines[0].rfind("boiler: answered in ", 0), 0u) << Out();
  EXPECT_EQ(lines[1], "pump: no answer (silence)") << Out();
}

TEST_F(Command, HelpAndVersionFollowTheUsualConventions) {
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(Out().rfind("qrxhost ", 0), 0u) << Out();
  EXPECT_TRUE(MatchesDigits(Out(), "qrxhost 9.9.9\n")) << Out();
  EXPECT_EQ(Run({"history", "--help"}), 0);
  EXPECT_NE(Out().find("qrxhost history --history PATH"), std::string::npos) << Out();
  EXPECT_EQ(Run({"help", "check"}), 0);
  EXPECT_NE(Out().find("qrxhost check --site FILE"), std::string::npos) << Out();
  EXPECT_EQ(Run({"--port", "p", "--interval", "0x10"}), 2);
  EXPECT_NE(Err().find("--interval must be a decimal number"), std::string::npos) << Err();
  EXPECT_EQ(Run({"--port", "p", "--port", "q"}), 2);
  EXPECT_NE(Err().find("--port is given twice"), std::string::npos) << Err();
}

}  // namespace
