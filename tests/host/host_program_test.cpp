// The host program's pieces: its command line, number texts, the module loader
// and where published records go.

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "command_line_plan.h"
#include "device_harness.h"
#include "device_setup.h"
#include "history.h"
#include "history_writer.h"
#include "host_controller.h"
#include "host_options.h"
#include "module_loader.h"
#include "numbers.h"
#include "site.h"
#include "temp_dir.h"

namespace {

// Checks how the host turns command line words into options, options into a plan of devices and
// number texts into values, then how it loads a module and where a device's records end up. The
// plain tests stand alone and read back the value or error text that a call filled in. The
// HostControllerTest fixture joins a history store, a records log, a writer, a controller and a
// device. Its tests publish through the controller, call Drain, and only then compare the database
// with the lines of the log.
bool Parse(std::vector<const char*> args, HostOptions& o, std::string& error) {
  args.insert(args.begin(), "qrxhost");
  return ParseHostOptions(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(HostOptions, ReadsEveryPollingOption) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--port",    "/dev/ttyS1", "--module",
                     "m.so",      "--config",   "c.json",
                     "--data-id", "4294967295", "--rounds",
                     "3",         "--interval", "0.5",
                     "--timeout", "2",          "--records",
                     "r.jsonl",   "--history",  "h.db",
                     "--control", "310",        R"({"signal_id":"x"})",
                     "--control", "-5",         "{}"},
                    o, error))
      << error;
  EXPECT_EQ(o.command, HostOptions::Command::kPoll);
  EXPECT_EQ(o.port_path, "/dev/ttyS1");
  EXPECT_EQ(o.module_path, "m.so");
  EXPECT_EQ(o.config_path, "c.json");
  // The largest 32-bit unsigned value: a parser that went through a 32-bit signed int could not
  // hold it.
  EXPECT_EQ(o.data_id, 4294967295u);
  EXPECT_EQ(o.rounds, 3u);
  EXPECT_DOUBLE_EQ(o.interval_s, 0.5);
  EXPECT_DOUBLE_EQ(o.timeout_s, 2.0);
  EXPECT_TRUE(o.interval_given) << "given, they win over the site file's members";
  EXPECT_TRUE(o.timeout_given);
  EXPECT_EQ(o.records_path, "r.jsonl");
  EXPECT_EQ(o.history_path, "h.db");
  ASSERT_EQ(o.controls.size(), 2u);
  EXPECT_EQ(o.controls[0].code, 310);
  EXPECT_EQ(o.controls[0].json, R"({"signal_id":"x"})");
  // --control takes two words, so -5 has to be read as the code although it starts with a dash as
  // options do.
  EXPECT_EQ(o.controls[1].code, -5);
}

TEST(HostOptions, ReadsTheHistoryOptions) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(
      Parse({"--port", "p", "--commit-window", "0.5", "--keep-days", "30", "--keep-size", "500M"},
            o, error))
      << error;
  EXPECT_EQ(o.commit_window_s, 0.5);
  EXPECT_EQ(o.keep_days, 30);
  // The suffix M counts units of 1024 * 1024, so 500M is 500 * 1048576 = 524288000. A number
  // without a suffix is taken as bytes, as the second parse shows.
  EXPECT_EQ(o.keep_bytes, 524288000u);
  HostOptions defaults;
  ASSERT_TRUE(Parse({"--port", "p", "--keep-size", "1048576"}, defaults, error)) << error;
  EXPECT_FALSE(defaults.commit_window_s.has_value()) << "the site file or the default decides";
  EXPECT_FALSE(defaults.keep_days.has_value());
  EXPECT_EQ(defaults.keep_bytes, 1048576u);
}

TEST(HostOptions, DefaultsPollUntilInterrupted) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--port", "p"}, o, error));
  EXPECT_FALSE(o.rounds.has_value());
  EXPECT_EQ(o.data_id, 1u);
  EXPECT_DOUBLE_EQ(o.timeout_s, 1.0);
  EXPECT_DOUBLE_EQ(o.interval_s, 0.0);
  EXPECT_FALSE(o.interval_given) << "not given, the site file's members apply";
  EXPECT_FALSE(o.timeout_given);
}

TEST(HostOptions, ReadsTheHistoryAndInfoCommands) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"history", "--history", "h.db", "--data-id", "7", "--csv"}, o, error));
  EXPECT_EQ(o.command, HostOptions::Command::kHistory);
  // After the history command --data-id lands in history_data_id; when polling, the same option is
  // read from data_id.
  EXPECT_EQ(o.history_data_id, 7u);
  EXPECT_TRUE(o.csv);
  HostOptions info;
  ASSERT_TRUE(Parse({"info"}, info, error));
  EXPECT_EQ(info.command, HostOptions::Command::kInfo);
  HostOptions map;
  ASSERT_TRUE(Parse({"map", "--template", "--module", "m.so"}, map, error)) << error;
  EXPECT_EQ(map.command, HostOptions::Command::kMap);
  EXPECT_TRUE(map.map_template);
  HostOptions mapped;
  ASSERT_TRUE(Parse({"history", "--history", "h.db", "--map", "m.json"}, mapped, error));
  EXPECT_EQ(mapped.map_path, "m.json");
  HostOptions help;
  // --help decides the command even when it follows a complete polling option.
  ASSERT_TRUE(Parse({"--port", "p", "--help"}, help, error));
  EXPECT_EQ(help.command, HostOptions::Command::kHelp);
}

TEST(Numbers, AreReadWholeAndInRange) {
  std::uint64_t u = 0;
  EXPECT_TRUE(ParseUnsigned("255", 255, u));
  EXPECT_EQ(u, 255u);
  // 256 is one past the limit passed in. The others are refused for their form: the text has to be
  // digits from end to end, so blanks, signs, a hex prefix, an exponent and an empty text all
  // fail.
  for (const char* bad : {"256", "", " 1", "1 ", "+1", "-0", "0x10", "1e3"}) {
    EXPECT_FALSE(ParseUnsigned(bad, 255, u)) << bad;
  }
  EXPECT_TRUE(ParseUnsigned("18446744073709551615", UINT64_MAX, u));
  // One more than 2^64 - 1: adding up digits without an overflow check would wrap to 0 and look in
  // range.
  EXPECT_FALSE(ParseUnsigned("18446744073709551616", UINT64_MAX, u));
  long long i = 0;
  EXPECT_TRUE(ParseInt("-2147483648", INT_MIN, INT_MAX, i));
  EXPECT_FALSE(ParseInt("-2147483649", INT_MIN, INT_MAX, i));
  EXPECT_FALSE(ParseInt("9223372036854775808", LLONG_MIN, LLONG_MAX, i));
  double s = 0;
  EXPECT_TRUE(ParseSeconds("0.25", 10, s));
  EXPECT_DOUBLE_EQ(s, 0.25);
  // nan fails every ordered comparison, so a check for "below 0 or above the limit" alone would
  // let it through. 1e400 is beyond what a double holds, 11 is over the limit of 10, and 1s has
  // text after its number.
  for (const char* bad : {"-0.1", "11", "nan", "inf", "1e400", "", "1s"}) {
    EXPECT_FALSE(ParseSeconds(bad, 10, s)) << bad;
  }
}

TEST(Numbers, ACountTakesTheNounOfItsNumber) {
  // Only 1 takes the singular. 11 would go wrong under a rule that looked at the last digit, and
  // the largest value would show as -1 if it were printed signed.
  const struct {
    std::uint64_t n;
    const char* shown;
  } cases[] = {{0, "0 rounds were"},
               {1, "1 round was"},
               {2, "2 rounds were"},
               {11, "11 rounds were"},
               {UINT64_MAX, "18446744073709551615 rounds were"}};
  for (const auto& c : cases) EXPECT_EQ(Counted(c.n, "round was", "rounds were"), c.shown);
}

// On Linux a directory can be opened for reading and only the read fails, so without a check of
// its own it would look like an empty, malformed file.
TEST(ConfigurationFiles, AFolderIsNamedAsOneNotAsBadJson) {
  TempDir dir;
  Json::Value config;
  std::string error;
  EXPECT_FALSE(ReadConfigFile(dir.Path(), config, error));
  EXPECT_EQ(error, "cannot read configuration " + dir.Path() + ": it is a directory, not a file");
  SitePlan site;
  // Cleared so that the searches below cannot match the message left by the call above.
  error.clear();
  EXPECT_FALSE(PlanFromSiteFile(dir.Path(), site, error));
  EXPECT_NE(error.find("it is a directory"), std::string::npos) << error;
  EXPECT_EQ(error.find("JSON"), std::string::npos) << error;
}

TEST(CommandLinePlan, TheDeviceIsNamedAfterItsPort) {
  // The name is what follows the last slash. "/dev/pts/" and "" leave nothing there, so the
  // fallback "device" is used.
  const struct {
    const char* port;
    const char* name;
  } cases[] = {{"/dev/ttyUSB0", "ttyUSB0"},
               {"ttyS1", "ttyS1"},
               {"./lines/a", "a"},
               {"/dev/pts/", "device"},
               {"", "device"}};
  for (const auto& c : cases) {
    HostOptions o;
    o.port_path = c.port;
    SitePlan site;
    std::string error;
    ASSERT_TRUE(PlanFromOptions(o, site, error)) << error;
    ASSERT_EQ(site.devices.size(), 1u);
    EXPECT_EQ(site.devices[0].name, c.name) << c.port;
  }
}

TEST(ModuleLoader, NamesWhatIsWrongWithAModule) {
  std::string error;
  EXPECT_EQ(LoadedModule::Load("/nonexistent/mirvane_tq8031.so", error), nullptr);
  EXPECT_NE(error.find("cannot load module /nonexistent/mirvane_tq8031.so"), std::string::npos);
  // This module gets past loading and fails at the next stage, the lookup of its entry point, so
  // the message differs from the one for a missing file.
  EXPECT_EQ(LoadedModule::Load(QRX_NO_ENTRY_MODULE, error), nullptr);
  EXPECT_NE(error.find("has no get_providers entry point"), std::string::npos) << error;
}

TEST(ModuleLoader, MakesDevicesThatKeepTheModuleLoaded) {
  std::string error;
  auto module = LoadedModule::Load(QRX_MODULE_PATH, error);
  ASSERT_NE(module, nullptr) << error;
  ModuleDevice made = ModuleDevice::Create(module, error);
  ASSERT_NE(made.device, nullptr) << error;
  // Drops the test's own reference. What Create returned has to hold another, or the call below
  // would run code that is no longer mapped.
  module.reset();
  EXPECT_EQ(made.device->DeviceType(), "mirvane_tq8031") << "the module is still loaded";
}

std::vector<StoredRecord> StoredRows(HistoryStore& history) {
  std::vector<StoredRecord> stored;
  std::string error;
  // The comma expression stores the row and then yields true as the callback's result. EXPECT_TRUE
  // is used because the ASSERT macros only work in functions that return void.
  EXPECT_TRUE(history.ForEachRecord(
      std::nullopt, [&](const StoredRecord& r) { return stored.push_back(r), true; }, error))
      << error;
  return stored;
}

// One poll round against the scripted peer, until the host's controller gets the record.
bool RoundThrough(DeviceHarness& h, const HostController& controller) {
  // Compared as a difference, not with zero, because a test may have published a cached record
  // before this round.
  const std::uint64_t before = controller.Published();
  const ScriptedPeer peer;
  ::testing::internal::CaptureStdout();
  // Sends the first request. From then on each answer fed in makes the device write its next
  // frame, which the loop takes from the port's last frame.
  h.device->RefreshStatus();
  bool done = false;
  // The bound keeps a round that never completes from hanging the test. An empty answer or a
  // refused feed ends the loop early, and done stays false.
  for (int exchange = 0; exchange < 100 && !done; ++exchange) {
    const Bytes answer = peer.Answer(h.port->Last());
    if (answer.empty() || !h.Feed(answer)) break;
    done = controller.Published() > before;
  }
  ::testing::internal::GetCapturedStdout();
  return done;
}

// Each test gets a fresh folder, database and log, and a device set up with data id 300 whose own
// record kind is 5112.
class HostControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto store = HistoryStore::Open(dir.File("h.db"), error);
    ASSERT_NE(store, nullptr) << error;
    // Taken before the store is moved into the writer, which owns it from then on. The pointer is
    // good only while the writer lives.
    history = store.get();
    auto log = std::make_unique<RecordsLog>();
    ASSERT_TRUE(log->Open(dir.File("records.jsonl"), error)) << error;
    HistoryWriterOptions options;
    options.commit_window = std::chrono::milliseconds(0);
    writer = std::make_unique<HistoryWriter>(std::move(store), std::move(log), options,
                                             [&](const std::string& m) { reports.push_back(m); });
    // The controller gets a bare pointer to the writer, so the writer has to outlive it. The order
    // of the members sees to that: they are destroyed from the last to the first.
    controller = std::make_shared<HostController>(
        writer.get(), true, [&](const std::string& m) { reports.push_back(m); });
    ASSERT_TRUE(h.device->Init(controller, 300, Json::Value(Json::objectValue)));
    controller->SetCacheRecordId(*h.device, 5112);  // as the module's layout says
  }
  // Lets the writer do what is queued (run here, without its thread).
  void Drain() {
    // The controller has to hand over what it holds before the writer is stopped. Tests therefore
    // call Drain once, after their last publish.
    controller->Flush();
    writer->Stop(std::chrono::milliseconds(1000));
  }
  std::vector<std::string> Lines() {
    std::ifstream in(dir.File("records.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declared first and so destroyed last: the folder outlasts the database and the log inside it.
  TempDir dir;
  HistoryStore* history = nullptr;  // the writer's
  std::unique_ptr<HistoryWriter> writer;
  std::vector<std::string> reports;
  std::shared_ptr<HostController> controller;
  DeviceHarness h;
};

TEST_F(HostControllerTest, ACompletedRoundIsStoredAndCachedThenItsLineWritten) {
  ASSERT_TRUE(RoundThrough(h, *controller));
  Drain();
  const auto stored = StoredRows(*history);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].data_id, 300u);
  EXPECT_EQ(stored[0].record_id, 5112);
  EXPECT_EQ(stored[0].bytes, h.device->Record());
  std::string error;
  EXPECT_EQ(*history->LoadCache(300, 5112, error), stored[0].bytes);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"record_id\":5112"), std::string::npos) << lines[0];
  // A fresh reading has no "cached" member at all, rather than one set to false.
  EXPECT_EQ(lines[0].find("cached"), std::string::npos) << lines[0];
  EXPECT_TRUE(reports.empty());
}

TEST_F(HostControllerTest, TheCacheHandedBackIsPublishedAsSuchAndNeverStored) {
  const Bytes cached(187, 0x42);
  std::string error;
  // Put into the database directly, so that the test can tell later whether the reload overwrote
  // it.
  ASSERT_TRUE(history->SaveCache(300, 5112, cached.data(), cached.size(), error));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(controller->HandBackCache(*h.device, cached));
  ::testing::internal::GetCapturedStdout();
  Drain();

  EXPECT_EQ(controller->Published(), 1u) << "the round completion is published";
  EXPECT_TRUE(StoredRows(*history).empty()) << "a cache reload is not a reading";
  EXPECT_EQ(*history->LoadCache(300, 5112, error), cached)
      << "the cache keeps the record as it was read, not the reload's new time";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"cached\":true"), std::string::npos) << lines[0];
  std::string hex_of_cached;
  // 180 of the record's 187 bytes, so 360 digits. The text searched for has no closing quote,
  // which leaves the last seven bytes free to differ.
  for (int i = 0; i < 180; ++i) hex_of_cached += "42";  // all but the time the reload stamps
  EXPECT_NE(lines[0].find("\"hex\":\"" + hex_of_cached), std::string::npos) << lines[0];
}

TEST_F(HostControllerTest, TheRoundAfterTheCacheIsAReadingAgain) {
  const Bytes cached(187, 0x42);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(controller->HandBackCache(*h.device, cached));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(RoundThrough(h, *controller));
  Drain();
  // Two records were published but only one is a reading. The mark set for the reload must not
  // stick to the next round.
  EXPECT_EQ(StoredRows(*history).size(), 1u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"cached\":true"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("cached"), std::string::npos) << lines[1];
}

TEST_F(HostControllerTest, OnlyTheDevicesOwnRecordKindBecomesItsCache) {
  const Bytes other(187, 0x11);
  // Record id 77 is not the 5112 the fixture named as the cached kind, so this record must leave
  // the cache alone.
  controller->PublishRecord(*h.device, 77, other.data(), other.size(), false);
  controller->StoreHistory(*h.device, other.data(), other.size());
  Drain();
  std::string error;
  EXPECT_EQ(history->LoadCache(300, 77, error), std::nullopt) << error;
  // Also rules out that the bytes were cached under another id, such as the device's own 5112.
  EXPECT_TRUE(history->CachedRecordIds(300, error).empty());
  EXPECT_EQ(StoredRows(*history).size(), 1u) << "it is still history";
}

}  // namespace
