// qrxhost as a user runs it: `check` and the poll command refuse a misspelt site
// file naming the mistake before any port or file is touched, the packaged site
// files pass, and the module's trace goes where --trace says.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "refused_command_lines.h"
#include "sim_host.h"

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

class Command : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // Runs qrxhost with `args`, its output in NAME.out and NAME.err (this run's alone), and
  // returns its exit status (-1 when it hangs).
  int Run(std::vector<std::string> args, const std::string& name = "host") {
    std::remove(HostOutFile(name).c_str());
    std::remove(HostErrFile(name).c_str());
    return RunHost(std::move(args), name);
  }
  std::string Out(const std::string& name = "host") { return HostOutput(name); }
  std::string Err(const std::string& name = "host") { return HostErrors(name); }
  bool Exists(const std::string& name) {
    struct stat st {};
    return stat(dir.File(name).c_str(), &st) == 0;
  }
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

// The line of `text` that holds `piece`, or "" when none does.
std::string LineWith(const std::string& text, const std::string& piece) {
  const auto at = text.find(piece);
  if (at == std::string::npos) return "";
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos
                                              : end - (begin == std::string::npos ? 0 : begin + 1));
}

std::string Expanded(std::string text, const std::string& folder) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size())) {
    text.replace(at, 1, folder);
  }
  return text;
}

TEST_F(Command, CheckRefusesEverySiteThePollCommandRefusesWithItsMessage) {
  std::ofstream(dir.File("pw")) << "secret\n";
  chmod(dir.File("pw").c_str(), 0640);
  std::ofstream(dir.File("key.pem")) << "key\n";
  chmod(dir.File("key.pem").c_str(), 0644);
  const std::string device = R"("port": "@/no-such-port", "data_id": 1)";
  struct Case {
    std::string site;
    std::vector<std::string> options;  ///< given to both commands
    const char* message;
  } cases[] = {
      {R"({"devices": [{)" + device + R"(}], "mqtt": {"url": "mqtt://127.0.0.1:1",
           "username": "u", "password_file": "pw"}})",
       {"--history", "@/h.db"},
       "mqtt.password_file: MQTT password file @/pw can be read or written by group or others"},
      {R"({"devices": [{)" + device + R"(}], "mqtt": {"url": "mqtts://127.0.0.1:1",
           "cert_file": "key.pem", "key_file": "key.pem"}})",
       {"--history", "@/h.db"},
       "mqtt.key_file: MQTT client key file @/key.pem can be read"},
      {R"({"devices": [{)" + device + R"(}], "mqtt": {"client_id": "c"}})",
       {"--history", "@/h.db"},
       "mqtt: MQTT needs a broker"},
      {R"({"devices": [{"name": "a/b", )" + device + R"(}]})",
       {"--mqtt", "mqtt://127.0.0.1:1", "--history", "@/h.db"},
       "devices[0].name: with MQTT a device's name is a topic level"},
      {R"({"devices": [{)" + device + R"(}]})",
       {"--mqtt", "mqtt:/127.0.0.1"},
       "--mqtt: MQTT URL 'mqtt:/127.0.0.1' must start with mqtt://"},
      {R"({"devices": [{)" + device + R"(, "remote_control": [{"code": 320,
           "signal_ids": ["140800280010"]}]}], "mqtt": {"url": "mqtt://127.0.0.1:1"}})",
       {},
       "devices[0].remote_control: remote control over MQTT needs --history"},
      {R"({"devices": [{"name": "bo\u001b[2Jiler", )" + device + R"(}]})",
       {"--history", "@/h.db"},
       "devices[0].name: must be a text without control characters"},
      {R"({"devices": [{"name": "bo\u0085iler", )" + device + R"(}]})",
       {"--history", "@/h.db"},
       "devices[0].name: must be a text without control characters"},
      {R"({"devices": [{)" + device + R"(, "controls": [{"code": 310,
           "request": {"signal_id": "150800310010", "SetValue": 300}}]}]})",
       {"--history", "@/h.db"},
       "devices[0].controls[0].request: \"SetValue\" must be a whole number from -128 to 255"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.File("site.json")) << Expanded(c.site, dir.Path());
    const std::string message = Expanded(c.message, dir.Path());
    std::vector<std::string> options;
    for (const std::string& o : c.options) options.push_back(Expanded(o, dir.Path()));
    std::vector<std::string> check = {"check", "--site", dir.File("site.json")};
    check.insert(check.end(), options.begin(), options.end());
    std::vector<std::string> poll = {"--site", dir.File("site.json"), "--records",
                                     dir.File("r.jsonl")};
    poll.insert(poll.end(), options.begin(), options.end());

    EXPECT_EQ(Run(poll, "poll"), 1) << message;
    const std::string refused = LineWith(Err("poll"), message);
    EXPECT_NE(refused, "") << message << "\n" << Err("poll");
    EXPECT_FALSE(Exists("h.db")) << "nothing was opened";
    EXPECT_FALSE(Exists("r.jsonl")) << "nothing was opened";

    EXPECT_EQ(Run(check, "check"), 1) << message << "\n" << Err("check");
    EXPECT_EQ(LineWith(Err("check"), message), refused) << Err("check");
    EXPECT_NE(Out("check").find("site.json: not valid"), std::string::npos) << Out("check");
  }
  // With what they lacked, both take the site.
  std::ofstream(dir.File("site.json")) << Expanded(cases[5].site, dir.Path());
  EXPECT_EQ(Run({"check", "--site", dir.File("site.json"), "--history", dir.File("h.db")}), 0)
      << Err();
  EXPECT_FALSE(Exists("h.db")) << "check opens no history";
}

// A wrong name for a file the host writes costs an error naming it, and what is there
// stays as it was: nothing but a regular file is replaced or appended to, and never the
// site file or the history.
TEST_F(Command, AnOutputFileIsRefusedWhereSomethingElseIsThere) {
  std::ofstream(dir.File("site.json")) << R"({"devices": [{"port": "/dev/null", "data_id": 1}]})";
  std::ofstream(dir.File("h.db")) << "";
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.File("null-link").c_str()), 0);
  struct Case {
    const char* option;
    std::string path;
    const char* why;
  } cases[] = {
      {"--metrics", "/dev/full", "it is a character device, not a regular file"},
      {"--metrics", "/dev/null", "it is a character device, not a regular file"},
      {"--metrics", dir.File("folder"), "it is a directory, not a regular file"},
      {"--metrics", dir.File("fifo"), "it is a FIFO, not a regular file"},
      {"--metrics", dir.File("dangling"), "it is a symbolic link to nothing"},
      {"--metrics", dir.File("null-link"), "it is a symbolic link to a character device"},
      {"--metrics", dir.File("site.json"), "it is the same file as --site"},
      {"--metrics", dir.File("h.db"), "it is the same file as --history"},
      {"--records", "/dev/full", "it is a character device, not a regular file"},
      {"--records", dir.File("folder"), "it is a directory, not a regular file"},
      {"--records", dir.File("dangling"), "it is a symbolic link to nothing"},
      {"--records", dir.File("site.json"), "it is the same file as --site"},
      {"--trace", "/dev/full", "it is a character device, not a regular file"},
      {"--trace", dir.File("h.db"), "it is the same file as --history"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({"--site", dir.File("site.json"), "--history", dir.File("h.db"), "--rounds", "1",
                   c.option, c.path}),
              1)
        << c.option << " " << c.path;
    EXPECT_NE(Err().find(std::string(c.option) + " " + c.path + ": " + c.why), std::string::npos)
        << Err();
  }
  EXPECT_EQ(ReadFile(dir.File("site.json")),
            R"({"devices": [{"port": "/dev/null", "data_id": 1}]})");
  EXPECT_EQ(ReadFile(dir.File("h.db")), "");
  struct stat st {};
  EXPECT_TRUE(lstat(dir.File("folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_TRUE(lstat(dir.File("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(lstat(dir.File("dangling").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_FALSE(Exists("nowhere")) << "nothing is created through a link";
}

// /dev/zero never ends: a configuration file is read only when it is a regular file of
// at most 16 MiB, whichever option or member names it.
TEST_F(Command, AConfigurationFileIsReadOnlyWhenItIsABoundedRegularFile) {
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  { std::ofstream big(dir.File("big.json")); }
  ASSERT_EQ(truncate(dir.File("big.json").c_str(), 16 * 1024 * 1024 + 1), 0);  // sparse
  const std::string tail = R"(, "port": "/dev/null", "data_id": 1}]})";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--site", "/dev/zero"}, "/dev/zero: it is a character device, not a regular file"},
      {{"--site", "/dev/urandom"}, "/dev/urandom: it is a character device, not a regular file"},
      {{"--site", dir.File("fifo")}, "fifo: it is a FIFO, not a regular file"},
      {{"--site", dir.Path()}, "it is a directory, not a file"},
      {{"--site", dir.File("big.json")}, "it is larger than 16 MiB (16777217 bytes)"},
      {{"--port", "/dev/null", "--config", "/dev/zero"},
       "cannot read configuration /dev/zero: it is a character device"},
      {{"--port", "/dev/null", "--config", dir.File("fifo")}, "it is a FIFO, not a regular file"},
      {{"--port", "/dev/null", "--map", "/dev/zero"},
       "cannot read register map /dev/zero: it is a character device"},
      {{"--site", dir.File("config-file.json")},
       "devices[0].config_file: cannot read configuration /dev/zero: it is a character device"},
      {{"--site", dir.File("map.json")},
       "devices[0].map: cannot read register map /dev/urandom: it is a character device"},
  };
  std::ofstream(dir.File("config-file.json"))
      << R"({"devices": [{"config_file": "/dev/zero")" << tail;
  std::ofstream(dir.File("map.json")) << R"({"devices": [{"map": "/dev/urandom")" << tail;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--rounds", "1"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(args), 1) << c.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.message;
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    if (args[0] == "--site") {
      args.insert(args.begin(), "check");
      args.resize(3);
      EXPECT_EQ(Run(args), 1) << c.message;
      EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    }
  }
}

// A control request is checked as strictly on the command line and in the site file as
// over MQTT: the device would write 44 for 300 and 7 for "7xyz".
TEST_F(Command, AControlRequestTheHostCannotVouchForIsRefusedOnEveryPath) {
  struct Case {
    const char* code;
    const char* request;
    const char* reason;  ///< empty: taken
  } cases[] = {
      {"310", R"({"signal_id": "150800310010", "SetValue": 300})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": -129})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": 7.5})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": 7.0})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": 7e0})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": "7xyz"})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": "300"})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": "7\u0000"})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": true})", "\"SetValue\" must be"},
      {"310", R"({"signal_id": "150800310010", "SetValue": ""})", "\"SetValue\" must be"},
      {"320", R"({"signal_id": 140800280010})", "\"signal_id\" must be a text"},
      {"320", R"({"signal_id": "140800280010"} x)", "not valid JSON"},
      {"320", "{not json", "not valid JSON"},
      {"320", "[1]", "must be a JSON object"},
      {"310", R"({"signal_id": "150800310010", "SetValue": 255})", ""},
      {"310", R"({"signal_id": "150800310010", "SetValue": -128})", ""},
      {"310", R"({"signal_id": "150800310010", "SetValue": "25"})", ""},
  };
  for (const Case& c : cases) {
    const std::string reason = c.reason;
    // The command line: refused before anything runs.
    const int status = Run({"--port", "/dev/null", "--rounds", "0", "--timeout", "0.05",
                            "--control", c.code, c.request});
    if (reason.empty()) {
      EXPECT_NE(status, 2) << c.request << "\n" << Err();
    } else {
      EXPECT_EQ(status, 2) << c.request;
      EXPECT_NE(Err().find(std::string("--control ") + c.code + ": "), std::string::npos) << Err();
      EXPECT_NE(Err().find(reason), std::string::npos) << c.request << "\n" << Err();
    }
    // The site file, with the request as an object where it is one, and as a text.
    Json::Value request;
    const bool object = Json::Reader().parse(c.request, request) && request.isObject() &&
                        std::string(c.request).find(" x") == std::string::npos;
    for (const bool as_text : {false, true}) {
      if (!as_text && !object) continue;
      Json::StreamWriterBuilder quote;
      quote["indentation"] = "";
      const std::string text =
          R"({"devices": [{"port": "/dev/null", "data_id": 1, "controls": )"
          R"([{"code": )" +
          std::string(c.code) + R"(, "request": )" +
          (as_text ? Json::writeString(quote, Json::Value(c.request)) : std::string(c.request)) +
          "}]}]}";
      std::ofstream(dir.File("site.json")) << text;
      EXPECT_EQ(Run({"check", "--site", dir.File("site.json")}), reason.empty() ? 0 : 1)
          << text << "\n"
          << Err();
      if (!reason.empty()) {
        EXPECT_NE(Err().find("devices[0].controls[0].request: "), std::string::npos) << Err();
        EXPECT_NE(Err().find(reason), std::string::npos) << text << "\n" << Err();
      }
    }
  }
}

// A clean restart, as the journal shows it: the cached record handed back, the stop by
// signal and the round it cut short are information; `journalctl -p warning` is empty.
TEST_F(Command, ACleanRestartAndStopLogNothingAtWarningOrAbove) {
  ASSERT_FALSE(StartSimulator({}).empty());
  const std::vector<std::string> args = {
      "--port",         port,        "--data-id",        "300", "--history",
      dir.File("h.db"), "--records", dir.File("r.jsonl")};
  {
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--rounds", "1"});
    ASSERT_EQ(RunHost(first, "first"), 0) << HostErrors("first");
  }
  // Standard error is the journal's stream: systemd names it by device and inode.
  const std::string journal = dir.File("journal.err");
  std::ofstream(journal) << "";
  struct stat st {};
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  const std::string stream = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                             std::to_string(static_cast<unsigned long long>(st.st_ino));
  ASSERT_EQ(setenv("JOURNAL_STREAM", stream.c_str(), 1), 0);
  std::vector<std::string> command = args;
  command.insert(command.begin(), QRXHOST);
  ChildProcess host(command, HostOutFile(), journal);
  unsetenv("JOURNAL_STREAM");
  // The cached line, then a round's record: rounds run back to back, so the stop comes
  // in the middle of the next one.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(dir.File("r.jsonl")).size() >= 3; }, 20s))
      << ReadFile(journal);
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(10s), 0) << ReadFile(journal);
  const std::vector<std::string> lines = ReadLines(journal);
  for (const std::string& line : lines) {
    ASSERT_GE(line.size(), 3u) << line;
    // The simulator's line is a pseudo-terminal, which cannot keep the device's parity;
    // a serial port does.
    if (line.find("is a pseudo-terminal, which cannot keep") != std::string::npos) continue;
    EXPECT_TRUE(line[0] == '<' && line[1] >= '5' && line[1] <= '7' && line[2] == '>') << line;
  }
  const std::string all = ReadFile(journal);
  EXPECT_NE(all.find("<6>handed the cached record"), std::string::npos) << all;
  EXPECT_NE(all.find("<6>stopped by signal"), std::string::npos) << all;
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
  ASSERT_FALSE(StartSimulator({}).empty());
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
  ASSERT_FALSE(StartSimulator({}).empty());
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

TEST_F(Command, OnceOnlyPollsAndSendsNoneOfTheSiteFilesControls) {
  ASSERT_FALSE(StartSimulator({"--verbose"}).empty());  // its summary counts the writes
  std::ofstream(dir.File("site.json")) << R"({"devices": [
      {"name": "boiler", "port": ")" + port + R"(", "data_id": 1,
       "controls": [{"code": 320, "request": {"signal_id": "140800280010"}}]}]})";
  ASSERT_EQ(Run({"--site", dir.File("site.json"), "--once", "--records", dir.File("r.jsonl")}), 0)
      << Err();
  EXPECT_EQ(Out().rfind("boiler: answered in ", 0), 0u) << Out();
  const std::vector<std::string> lines = ReadLines(dir.File("r.jsonl"));
  ASSERT_EQ(lines.size(), 1u) << "the round's record and no control";
  EXPECT_EQ(lines[0].find("\"control\""), std::string::npos) << lines[0];
  const std::string seen = StopSimulator();
  EXPECT_NE(seen.find(", writes 0,"), std::string::npos) << "nothing was written to the device\n"
                                                         << seen;
}

// The program itself on every command line its parser refuses: the usage status, the
// refusal on standard error and nothing on standard output.
TEST_F(Command, EveryRefusedCommandLineEndsWithTheUsageStatusNamingTheMistake) {
  for (const RefusedCommandLine& c : RefusedCommandLines()) {
    const std::vector<std::string> args(c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 2) << c.names;
    EXPECT_NE(Err().find(c.names), std::string::npos) << c.names << "\n" << Err();
    EXPECT_EQ(Out(), "") << c.names;
  }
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

namespace {

// The module's four controls as `qrxhost controls` lists them: code, signal, register
// written and value or range (the driver's documented control table).
const char* const kControlLines[] = {
    "310\t150800310010\tarea 5 address 2\t-128 to 255\t",
    "310\t150800340010\tarea 5 address 5\t-128 to 255\t",
    "320\t140800280010\tarea 16 address 0\t1\t",
    "320\t140800300010\tarea 16 address 0\t0\t",
};

bool ListsTheFourControls(const std::string& out) {
  for (const char* line : kControlLines) {
    if (out.find(line) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

TEST_F(Command, ControlsListsTheModulesFourControlsWithTheirRegisters) {
  ASSERT_EQ(Run({"controls"}), 0) << Err();
  const std::vector<std::string> lines = ReadLines(HostOutFile());
  ASSERT_EQ(lines.size(), 5u) << Out();
  EXPECT_EQ(lines[0], "code\tsignal\tregister\tvalue\tdescription");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i + 1].rfind(kControlLines[i], 0), 0u);
  EXPECT_EQ(Err(), "");
}

TEST_F(Command, ControlsOfASiteFileAreListedPerDeviceWithTheNamesOfItsMap) {
  std::ofstream(dir.File("map.json")) << R"({"registers": [
      {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25, "unit": "C",
       "writable": true},
      {"name": "level", "area": 5, "address": 3, "type": "u8"}]})";
  std::ofstream(dir.File("site.json")) << R"({"devices": [
      {"name": "boiler", "port": "/dev/null", "data_id": 1, "map": "map.json"},
      {"name": "pump", "port": "/dev/null", "data_id": 2}]})";
  ASSERT_EQ(Run({"controls", "--site", dir.File("site.json")}), 0) << Err();
  const std::string out = Out();
  const std::size_t boiler = out.find("device boiler (module ");
  const std::size_t pump = out.find("device pump (module ");
  ASSERT_NE(boiler, std::string::npos) << out;
  ASSERT_NE(pump, std::string::npos) << out;
  EXPECT_TRUE(ListsTheFourControls(out.substr(boiler, pump - boiler))) << out;
  EXPECT_TRUE(ListsTheFourControls(out.substr(pump))) << out;
  EXPECT_NE(out.find("  setpoint\tarea 5 address 2\tC\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("level"), std::string::npos) << "a read-only entry is no control\n" << out;
}

TEST_F(Command, InfoShowsTheModulesControls) {
  ASSERT_EQ(Run({"info", "--trace", "off"}), 0) << Err();
  EXPECT_NE(Out().find("controls:\ncode\tsignal\tregister\tvalue\tdescription\n"),
            std::string::npos)
      << Out();
  EXPECT_TRUE(ListsTheFourControls(Out())) << Out();
}

TEST_F(Command, AControlsFileThatIsMissingIsNamed) {
  // A module copied without the files beside it.
  ASSERT_EQ(symlink(QRX_MODULE_PATH, dir.File("copy.so").c_str()), 0);
  EXPECT_EQ(Run({"controls", "--module", dir.File("copy.so")}), 1);
  EXPECT_NE(Err().find("cannot read the module's controls " + dir.File("copy.controls.json") +
                       " (installed beside the module)"),
            std::string::npos)
      << Err();
}

TEST_F(Command, InfoOfAModuleWithoutItsControlsFileStillShowsTheDevice) {
  ASSERT_EQ(symlink(QRX_MODULE_PATH, dir.File("copy.so").c_str()), 0);
  EXPECT_EQ(Run({"info", "--trace", "off", "--module", dir.File("copy.so")}), 0) << Err();
  EXPECT_NE(Out().find("controls:       not known\n"), std::string::npos) << Out();
  EXPECT_NE(Err().find("cannot read the module's controls " + dir.File("copy.controls.json")),
            std::string::npos)
      << Err();
}
