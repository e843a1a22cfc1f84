// The site file's checks, as `qrxhost check` and the poll command run them: every
// mistake is found, named by its path in the file, and nothing opens a port.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "json_schema.h"
#include "site.h"
#include "temp_dir.h"

namespace {

using Severity = Finding::Severity;
// An error makes the whole site file invalid, while a warning is reported and leaves it valid. The
// one-letter names keep the rows of the tables short.
constexpr Severity E = Severity::kError;
constexpr Severity W = Severity::kWarning;

// The path has to equal the finding's path exactly, while the piece may stand anywhere in its
// text. In both, "@" is replaced by the test's folder before the comparison.
struct Expected {
  Severity severity;
  std::string path;
  std::string piece;  ///< a part of the finding's text
};

struct SiteCase {
  const char* name;
  std::string site;
  // The complete list, in any order: a finding that is not named here fails the case. An empty
  // list means that the file passes without a remark.
  std::vector<Expected> findings;
};

// GoogleTest calls this to show the parameter of a failed test. It finds the function through the
// parameter's type, so it has to stay in the namespace of SiteCase.
void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }

// Used as the failure message, one finding to a line, so that a failed case shows everything the
// check did report.
std::string Describe(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& f : findings) {
    text += (f.severity == E ? "E " : "W ") + FindingText(f) + "\n";
  }
  return text;
}

// A register map with a writable scaled setpoint, the switch and a read-only entry.
const char* const kNamedMap = R"({"registers": [
  {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25, "writable": true},
  {"name": "switch", "area": 16, "address": 0, "type": "bit", "bit": 0, "writable": true},
  {"name": "level", "area": 5, "address": 3, "type": "u8"}]})";

// Each case gets a fresh fixture and with it a folder of its own, so a site file written by one
// case is never seen by another.
class SiteCheck : public ::testing::TestWithParam<SiteCase> {
 protected:
  void SetUp() override {
    // When this fails in SetUp, GoogleTest does not run the test's body, so no case goes on
    // without its folder.
    ASSERT_TRUE(dir.Ok());
    // The misspelt member stands beside a correct one, so the file is usable and gives just a
    // warning. Address 6 keeps this device apart from the one at address 5 on the same port in the
    // "Valid" case.
    std::ofstream(dir.File("tank.json")) << R"({"adress": 9, "address": 6})";
    // The setpoint is one byte with a scale of 0.25, so it reaches from 0 to 255 * 0.25 = 63.75.
    // That is why 99.5 is out of range, and why 21.3, which would be 85.2 steps, is not a whole
    // step.
    std::ofstream(dir.File("map.json")) << kNamedMap;
    // The entry is marked writable at area 5 address 3, where the module has no control that
    // writes.
    std::ofstream(dir.File("wrong-map.json"))
        << R"({"registers": [{"name": "v", "area": 5, "address": 3, "type": "u8",
                              "writable": true}]})";
    // A second path to /dev/null: a check that compared port names as text would take the two for
    // different lines and miss a shared bus address.
    ASSERT_EQ(symlink("/dev/null", dir.File("null-link").c_str()), 0);
  }
  // "@" in a case stands for the test's folder.
  std::string Expand(std::string text) const {
    // Replaces every "@", not just the first, as a case may name several files of the folder.
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, dir.Path());
      // Goes on behind the inserted path. Searching from the same place again would never end if
      // the folder's own name held an "@".
      at += dir.Path().size();
    }
    return text;
  }
  TempDir dir;
};

// Writes the case's site file, runs the check and compares the result with the table in three
// steps: valid or not, the number of findings, then each expected finding by severity, path and
// text. The order in which the check reports its findings is left open.
TEST_P(SiteCheck, FindsEveryMistakeByItsPath) {
  const SiteCase& c = GetParam();
  // The stream is a temporary that closes at the end of this statement, so the text is completely
  // on disk before CheckSiteFile reads it.
  std::ofstream(dir.File("site.json")) << Expand(c.site);
  SitePlan plan;
  std::vector<Finding> findings;
  const bool valid = CheckSiteFile(dir.File("site.json"), plan, findings);
  bool errors = false;
  // Only errors count here: a case whose rows are all W, such as "NearAddress", must still come
  // out valid.
  for (const Expected& e : c.findings) errors = errors || e.severity == E;
  EXPECT_EQ(valid, !errors) << Describe(findings);
  // The loop below looks only for what is expected; this count is what catches a finding too many.
  // Nothing after it runs when it fails.
  ASSERT_EQ(findings.size(), c.findings.size()) << Describe(findings);
  for (const Expected& e : c.findings) {
    bool found = false;
    for (const Finding& f : findings) {
      // All three parts must agree in one and the same finding. The text matters where two
      // findings share a path: "MissingMembers" has two for devices[0], one for "port" and one for
      // "data_id".
      found = found || (f.severity == e.severity && f.path == Expand(e.path) &&
                        f.what.find(Expand(e.piece)) != std::string::npos);
    }
    EXPECT_TRUE(found) << e.path << ": " << e.piece << "\n" << Describe(findings);
  }
}

// A minimal device that passes without a finding. It gives no configuration and so has bus address
// 5, which the cases about shared addresses count on when they put a second device with address 5
// on the same line.
const std::string kGood = R"({"name": "a", "port": "/dev/null", "data_id": 1})";

// Numbers are tried just past their limits: 4294967296 is one more than the largest data_id and
// 2147483648 one more than the largest code. In "NearAddress", "adr" gets no warning because it is
// several letters away from "address". Among the timeouts, 0.002 s is below the 2.083 ms of two
// characters and is refused, 0.0021 s is above it and passes, and the advice is rounded up to
// 0.003 s. One file with many mistakes must report them all, so the check may not stop at the
// first.
INSTANTIATE_TEST_SUITE_P(
    Sites, SiteCheck,
    ::testing::Values(
        SiteCase{"Valid",
                 R"({"comment": "two devices", "devices": [
                     {"name": "a", "port": "/dev/null", "data_id": 1, "config": {"address": 5},
                      "controls": [{"code": 320, "request": {"signal_id": "140800280010"}},
                                   {"code": 310, "request": "{}"}], "comment": "boiler"},
                     {"port": "/dev/null", "data_id": 2, "config_file": "tank.json"}],
                   "ports": {"/dev/null": {"discard_echo": true, "rs485": {"enabled": true,
                     "rts_on_send": false, "rts_after_send": true, "delay_before_send_ms": 0,
                     "delay_after_send_ms": 100}}}})",
                 {{W, "devices[1].config_file (@/tank.json)", "member \"adress\""}}},
        SiteCase{"NoDevicesIsValid", R"({"devices": []})", {}},
        SiteCase{"HistorySettings",
                 R"({"devices": [], "history": {"commit_window": 0.5, "keep_days": 30,
                     "keep_size": "500M", "comment": "a year on the SD card"}})",
                 {}},
        SiteCase{"HistoryMistakes",
                 R"({"devices": [], "history": {"commit_window": 11, "keep_day": 30,
                     "keep_size": "5T"}})",
                 {{E, "history.commit_window", "from 0 to 10"},
                  {E, "history.keep_day", "did you mean \"keep_days\"?"},
                  {E, "history.keep_size", "a size such as \"500M\""}}},
        SiteCase{"HistoryTooSmallOrNotWhole",
                 R"({"devices": [], "history": {"keep_days": 0, "keep_size": 1000}})",
                 {{E, "history.keep_days", "from 1 to 36500"},
                  {E, "history.keep_size", "a number of bytes"}}},
        SiteCase{"UnknownMembersAtEveryLevel",
                 R"({"device": [], "devices": [
                     {"name": "a", "port": "/dev/null", "data_id": 1},
                     {"name": "b", "port": "/dev/null", "data_id": 2, "config": {"address": 6},
                      "contols": [{"code": 320, "request": {}, "requets": {}}]}],
                   "ports": {"/dev/null": {"rs485": {"enabeld": true}, "discard-echo": true}}})",
                 {{E, "device", "unknown member (did you mean \"devices\"?)"},
                  {E, "devices[1].contols", "unknown member (did you mean \"controls\"?)"},
                  {E, "ports[\"/dev/null\"].rs485.enabeld", "did you mean \"enabled\"?"},
                  {E, "ports[\"/dev/null\"][\"discard-echo\"]", "did you mean \"discard_echo\""}}},
        SiteCase{"InsideAControl",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1,
                      "controls": [{"cod": 320, "request": {}}]}]})",
                 {{E, "devices[0].controls[0].cod", "did you mean \"code\"?"},
                  {E, "devices[0].controls[0]", "needs \"code\""}}},
        SiteCase{"WrongTypes",
                 R"({"devices": [
                     {"port": 5, "data_id": "3", "config": 3, "name": ""},
                     {"port": "/dev/null", "data_id": 1.5, "controls": "x"},
                     {"port": "/dev/null", "data_id": 4294967296,
                      "controls": [{"code": 2147483648, "request": 5}, 7]}],
                   "ports": {"/dev/null": {"discard_echo": "yes",
                                           "rs485": {"delay_after_send_ms": 101}}}})",
                 {{E, "devices[0].port", "must be a text"},
                  {E, "devices[0].data_id", "must be a whole number from 0 to 4294967295"},
                  {E, "devices[0].config", "must be an object"},
                  {E, "devices[0].name", "must be a text that is not empty"},
                  {E, "devices[1].data_id", "must be a whole number"},
                  {E, "devices[1].controls", "must be a list"},
                  {E, "devices[2].data_id", "must be a whole number"},
                  {E, "devices[2].controls[0].code", "from -2147483648 to 2147483647"},
                  {E, "devices[2].controls[0].request", "must be an object or a text"},
                  {E, "devices[2].controls[1]", "must be an object"},
                  {E, "ports[\"/dev/null\"].discard_echo", "must be true or false"},
                  {E, "ports[\"/dev/null\"].rs485.delay_after_send_ms", "from 0 to 100"}}},
        SiteCase{"MissingMembers",
                 R"({"devices": [{"name": "a"}], "ports": []})",
                 {{E, "devices[0]", "needs \"port\""},
                  {E, "devices[0]", "needs \"data_id\""},
                  {E, "ports", "must be an object"}}},
        SiteCase{"NoDevicesMember", R"({"ports": {}})", {{E, "", "needs \"devices\""}}},
        SiteCase{"NotAList", R"({"devices": {}})", {{E, "devices", "must be a list"}}},
        SiteCase{"BothConfigs",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1, "config": {},
                                  "config_file": "tank.json"}]})",
                 {{E, "devices[0]", "has both \"config\" and \"config_file\""}}},
        SiteCase{
            "Duplicates",
            R"({"devices": [)" + kGood + R"(, {"name": "a", "port": "/dev/zero", "data_id": 1}]})",
            {{E, "devices[1].name", "two devices are named \"a\""},
             {E, "devices[1].data_id", "share data_id 1"}}},
        SiteCase{"OneAddressTwiceOnALineEvenThroughALink",
                 R"({"devices": [)" + kGood +
                     R"(, {"name": "b", "port": "@/null-link", "data_id": 2,
                           "config": {"address": 5}},
                          {"name": "c", "port": "/dev/zero", "data_id": 3}]})",
                 {{E, "devices[1].config", "\"a\" and \"b\" on @/null-link share bus address 5"}}},
        SiteCase{"OneAddressTwiceOnAMissingLineSpeltTwoWays",
                 R"({"devices": [{"name": "a", "port": "@/no-line", "data_id": 1},
                                 {"name": "b", "port": "@/./no-line", "data_id": 2}]})",
                 {{E, "devices[1].config", "\"a\" and \"b\" on @/./no-line share bus address 5"}}},
        SiteCase{"ControlCharactersInANameOrAPort",
                 R"({"devices": [{"name": "bo\u001b[2Jiler", "port": "/dev/null\n[pump] ok",
                                  "data_id": 1}]})",
                 {{E, "devices[0].name", "without control characters"},
                  {E, "devices[0].port", "without control characters"}}},
        SiteCase{"NearAddress",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1,
                      "config": {"adress": 6, "Address": 6, "addresss": 6, "adderss": 6,
                                 "adr": 6, "address_": 6, "addrss": 6, "address": 7}}]})",
                 {{W, "devices[0].config.adress", "one letter from \"address\""},
                  {W, "devices[0].config.Address", "one letter from \"address\""},
                  {W, "devices[0].config.addresss", "one letter from \"address\""},
                  {W, "devices[0].config.adderss", "one letter from \"address\""},
                  {W, "devices[0].config.address_", "one letter from \"address\""},
                  {W, "devices[0].config.addrss", "one letter from \"address\""}}},
        SiteCase{"TheModuleJudgesTheConfiguration",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1,
                                  "config": {"address": 300}}]})",
                 {{E, "devices[0].config",
                   "refused its configuration: configuration member "
                   "\"address\" must be a whole number from 0 to 255"}}},
        SiteCase{"AMissingConfigFile",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1,
                                  "config_file": "none.json"}]})",
                 {{E, "devices[0].config_file", "cannot read configuration @/none.json"}}},
        SiteCase{"AMissingModule",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1, "module": "none.so"}]})",
                 {{E, "devices[0].module", "cannot load module @/none.so"}}},
        SiteCase{"AMissingRegisterMap",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1, "map": "none.json"}]})",
                 {{E, "devices[0].map", "@/none.json"}}},
        SiteCase{"PortSettingsWithoutADevice",
                 R"({"devices": [)" + kGood + R"(], "ports": {"/dev/zero": {}}})",
                 {{E, "ports[\"/dev/zero\"]", "has settings but no device"}}},
        SiteCase{"RtsThatNeverTurnsAround",
                 R"({"devices": [)" + kGood +
                     R"(], "ports": {"/dev/null": {"rs485": {"rts_after_send": true}}}})",
                 {{E, "ports[\"/dev/null\"].rs485", "must differ"}}},
        SiteCase{"Timing",
                 R"({"interval": 10, "timeout": 1.5, "max_failures": 20, "devices": [
                     {"name": "a", "port": "/dev/null", "data_id": 1, "interval": 0,
                      "timeout": 86400, "max_failures": 1},
                     {"name": "b", "port": "/dev/zero", "data_id": 2, "interval": 0.25}]})",
                 {}},
        SiteCase{"TimingOutOfBoundsOrOfTheWrongType",
                 R"({"interval": 86401, "timeout": "1", "max_failures": 0, "devices": [
                     {"name": "a", "port": "/dev/null", "data_id": 1, "interval": -1,
                      "timeout": true, "max_failures": 2.5},
                     {"name": "b", "port": "/dev/zero", "data_id": 2, "intervall": 5,
                      "max_failures": "3", "timeout": 86400.5}]})",
                 {{E, "interval", "a number from 0 to 86400"},
                  {E, "timeout", "a number from 0 to 86400"},
                  {E, "max_failures", "a whole number from 1"},
                  {E, "devices[0].interval", "a number from 0 to 86400"},
                  {E, "devices[0].timeout", "a number from 0 to 86400"},
                  {E, "devices[0].max_failures", "a whole number from 1"},
                  {E, "devices[1].intervall", "did you mean \"interval\"?"},
                  {E, "devices[1].max_failures", "a whole number from 1"},
                  {E, "devices[1].timeout", "a number from 0 to 86400"}}},
        // Two characters of 10 bits take 2.083 ms at the device's 9600 baud.
        SiteCase{"ATimeoutOfNothingOrShorterThanTheLineCanAnswerIn",
                 R"({"devices": [{"name": "a", "port": "/dev/null", "data_id": 1, "timeout": 0},
                     {"name": "b", "port": "/dev/zero", "data_id": 2, "timeout": 0.002},
                     {"name": "c", "port": "@/null-link", "data_id": 3, "timeout": 0.0021,
                      "config": {"address": 6}}]})",
                 {{E, "devices[0].timeout", "must be more than 0 seconds"},
                  {E, "devices[1].timeout",
                   "is shorter than /dev/zero can answer in: two characters take 2.083 ms at "
                   "9600 baud; give at least 0.003 s"}}},
        SiteCase{"ATopLevelTimeoutTooShortIsNamedWhereItIsWritten",
                 R"({"timeout": 0.001, "devices": [)" + kGood +
                     R"(, {"name": "b", "port": "/dev/zero", "data_id": 2, "timeout": 1}]})",
                 {{E, "timeout", "is shorter than /dev/null can answer in"}}}));

// Which member a device is polled with: the command line over the device's own member,
// the device's over the top level's, the top level's over the default (empty here).
struct PrecedenceCase {
  const char* name;
  // What each of the three places gives; the rows list them in this order. An empty member means
  // not given there, which is different from 0: an interval of 0.0 on the command line is a value
  // and wins.
  PollTiming command_line, device, top;
  // Each member is settled by itself, so one device may take its three values from three different
  // places.
  PollTiming expected;
  // The option or member each value came from, in the words a user would look for: "--interval"
  // for the command line, "devices[1].interval" for the device, plain "interval" for the top
  // level, and an empty text for the default.
  TimingSources from;
};

void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing of its own; TEST_P needs a fixture class that carries the parameter type.
class TimingPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

// In "TheCommandLineOverBoth" the interval is 0.5 from the command line although the device says
// 1.0 and the top level 10.0. The timeout is not on the command line, so the device's 3.0 beats
// 2.0, and max_failures is given only at the top level, so it is 5.
TEST_P(TimingPrecedence, TheCommandLineThenTheDeviceThenTheTopLevelThenTheDefault) {
  const PrecedenceCase& c = GetParam();
  SitePlan site;
  site.timing = c.top;
  DevicePlan device;
  // The device sits at index 0 of the plan but calls itself devices[1], so the expected sources
  // show that they are built from this text and not from the position in the list.
  device.where = "devices[1]";
  device.timing = c.device;
  // The list holds a copy, so the settled values have to be read from the site afterwards and not
  // from the local device.
  site.devices.push_back(device);
  // Writes the chosen values and their sources into the devices of the plan itself.
  ApplyTiming(c.command_line, site);
  const DevicePlan& d = site.devices[0];
  // These are optionals: two empty ones compare equal, which is how "NothingGiven" passes.
  EXPECT_EQ(d.timing.interval_s, c.expected.interval_s);
  EXPECT_EQ(d.timing.timeout_s, c.expected.timeout_s);
  EXPECT_EQ(d.timing.max_failures, c.expected.max_failures);
  EXPECT_EQ(d.timing_from.interval, c.from.interval);
  EXPECT_EQ(d.timing_from.timeout, c.from.timeout);
  EXPECT_EQ(d.timing_from.max_failures, c.from.max_failures);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, TimingPrecedence,
    ::testing::Values(PrecedenceCase{"NothingGiven", {}, {}, {}, {}, {"", "", ""}},
                      PrecedenceCase{"TheTopLevelForEveryDevice",
                                     {},
                                     {},
                                     {10.0, 2.0, 5},
                                     {10.0, 2.0, 5},
                                     {"interval", "timeout", "max_failures"}},
                      PrecedenceCase{"TheDevicesOwnOverTheTopLevel",
                                     {},
                                     {1.0, std::nullopt, 3},
                                     {10.0, 2.0, 5},
                                     {1.0, 2.0, 3},
                                     {"devices[1].interval", "timeout", "devices[1].max_failures"}},
                      PrecedenceCase{"TheCommandLineOverBoth",
                                     {0.5, std::nullopt, std::nullopt},
                                     {1.0, 3.0, std::nullopt},
                                     {10.0, 2.0, 5},
                                     {0.5, 3.0, 5},
                                     {"--interval", "devices[1].timeout", "max_failures"}},
                      PrecedenceCase{"TheCommandLineAlone",
                                     {0.0, 0.2, 7},
                                     {1.0, 3.0, 4},
                                     {},
                                     {0.0, 0.2, 7},
                                     {"--interval", "--timeout", "--max-failures"}}),
    [](const ::testing::TestParamInfo<PrecedenceCase>& param_info) {
      // Names each test after its case instead of its number. GoogleTest wants such names unique
      // and made of letters, digits and underscores, so a new case has to keep to that.
      return std::string(param_info.param.name);
    });

// The two devices together cover all four sources: boiler takes its interval from the top level
// and max_failures from itself, tank has its own interval and no max_failures anywhere, and both
// get the timeout from the command line.
TEST(TimingSummary, SaysWhatEachDeviceIsPolledWithAndWhereItComesFrom) {
  SitePlan site;
  site.timing.interval_s = 10;
  DevicePlan boiler;
  boiler.name = "boiler";
  boiler.where = "devices[0]";
  boiler.timing.max_failures = 20;
  DevicePlan tank;
  // A line break in a name must come out as the two characters \n, or the summary of one device
  // would spread over two lines.
  tank.name = "ta\nk";
  tank.where = "devices[1]";
  tank.timing.interval_s = 0.25;
  site.devices = {boiler, tank};
  ApplyTiming(PollTiming{std::nullopt, 1.5, std::nullopt}, site);
  // Each value is followed by its source in brackets; max_failures 20 carries the device's path
  // because it was set there.
  EXPECT_EQ(TimingSummary(site.devices[0]),
            "device \"boiler\": interval 10 s (interval), timeout 1.5 s (--timeout), "
            "max_failures 20 (devices[0].max_failures)");
  // An empty max_failures is written as "none", and an empty source as "default".
  EXPECT_EQ(TimingSummary(site.devices[1]),
            "device \"ta\\nk\": interval 0.25 s (devices[1].interval), timeout 1.5 s "
            "(--timeout), max_failures none (default)");
}

// Controls by name in the site file and in its allow-list: resolved against the
// device's map and the module's controls, refusals named by device and entry.
INSTANTIATE_TEST_SUITE_P(
    NamedControls, SiteCheck,
    ::testing::Values(
        SiteCase{"Valid",
                 R"({"devices": [{"name": "boiler", "port": "/dev/null", "data_id": 1,
                      "map": "map.json",
                      "controls": [{"name": "setpoint", "value": 21.5},
                                   {"code": 320, "request": {"signal_id": "140800280010"}},
                                   {"name": "switch", "value": 0}],
                      "remote_control": [{"names": ["setpoint", "switch"]},
                                         {"code": 320, "signal_ids": ["140800280010"]}]}]})",
                 {}},
        SiteCase{"OutOfRange",
                 R"({"devices": [{"name": "boiler", "port": "/dev/null", "data_id": 1,
                      "map": "map.json", "controls": [{"name": "setpoint", "value": 99.5}]}]})",
                 {{E, "devices[0].controls[0]",
                   "device boiler: setpoint: 99.5 is out of range 0 to 63.75 (register area 5 "
                   "address 2, byte 0 to 255)"}}},
        SiteCase{
            "NotAWholeStep",
            R"({"devices": [{"name": "boiler", "port": "/dev/null", "data_id": 1,
                      "map": "map.json", "controls": [{"name": "setpoint", "value": 21.3}]}]})",
            {{E, "devices[0].controls[0]", "device boiler: setpoint: 21.3 is not a whole step"}}},
        SiteCase{"UnknownAndReadOnlyNames",
                 R"({"devices": [{"name": "boiler", "port": "/dev/null", "data_id": 1,
                      "map": "map.json", "controls": [{"name": "setpont", "value": 1},
                                                      {"name": "level", "value": 1}],
                      "remote_control": [{"names": ["level", "nosuch"]}]}]})",
                 {{E, "devices[0].controls[0]",
                   "device boiler: setpont: the register map has no entry of that name"},
                  {E, "devices[0].controls[1]", "device boiler: level: the entry is not marked"},
                  {E, "devices[0].remote_control[0].names[0]",
                   "device boiler: level: the entry is not marked \"writable\""},
                  {E, "devices[0].remote_control[0].names[1]",
                   "device boiler: the register map has no entry \"nosuch\""}}},
        SiteCase{"ByNameWithoutAMap",
                 R"({"devices": [{"name": "boiler", "port": "/dev/null", "data_id": 1,
                      "controls": [{"name": "setpoint", "value": 1}],
                      "remote_control": [{"names": ["setpoint"]}]}]})",
                 {{E, "devices[0].controls[0]", "needs the device's register map (\"map\")"},
                  {E, "devices[0].remote_control[0].names[0]", "needs the device's register map"}}},
        SiteCase{"ShapesOfANamedControl",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1, "map": "map.json",
                      "controls": [{"name": "setpoint"}, {"name": "setpoint", "value": "1"},
                                   {"name": "setpoint", "valeu": 1}, 5],
                      "remote_control": [{"names": []}, {"name": ["setpoint"]}]}]})",
                 {{E, "devices[0].controls[0]", "needs \"value\""},
                  {E, "devices[0].controls[1].value", "must be a number"},
                  {E, "devices[0].controls[2].valeu", "did you mean \"value\"?"},
                  {E, "devices[0].controls[2]", "needs \"value\""},
                  {E, "devices[0].controls[3]", "must be an object"},
                  {E, "devices[0].remote_control[0].names", "must be a list that is not empty"},
                  {E, "devices[0].remote_control[1].name", "did you mean \"names\"?"},
                  {E, "devices[0].remote_control[1]", "needs \"names\""}}},
        SiteCase{"AWritableEntryNoControlWrites",
                 R"({"devices": [{"port": "/dev/null", "data_id": 1, "map": "wrong-map.json"}]})",
                 {{E, "devices[0].map",
                   "entry 1 (\"v\") is marked writable, but no control of the module writes "
                   "area 5 address 3"}}}));

// A control by name stands on either side of one by code, so resolving the named ones in a
// separate pass and adding them at the end would show up as a wrong order.
TEST(SiteNamedControls, AreResolvedInTheirPlaceAmongTheOthers) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::ofstream(dir.File("map.json")) << kNamedMap;
  std::ofstream(dir.File("site.json")) << R"({"devices": [{"port": "/dev/null", "data_id": 1,
      "map": "map.json", "controls": [{"name": "setpoint", "value": 21.5},
                                       {"code": 320, "request": {"signal_id": "x"}},
                                       {"name": "switch", "value": 1}]}]})";
  SitePlan plan;
  std::string error;
  // Stops with the reported error, since the plan is of no use to the checks below when the file
  // was refused.
  ASSERT_TRUE(PlanFromSiteFile(dir.File("site.json"), plan, error)) << error;
  ASSERT_EQ(plan.devices.size(), 1u);
  const auto& controls = plan.devices[0].controls;
  // Has to be an ASSERT: the lines below index up to 2 without a check of their own.
  ASSERT_EQ(controls.size(), 3u);
  // 21.5 / 0.25 = 86 for the set-value control of area 5 address 2; 1 switches on.
  EXPECT_EQ(controls[0].code, 310);
  // The request carries the raw register value and not the 21.5 of the file, because the scale has
  // already been applied.
  EXPECT_EQ(controls[0].json, R"({"SetValue":86,"signal_id":"150800310010"})");
  EXPECT_EQ(controls[1].code, 320);
  // The request of a control given by code is passed on as written, even with a signal_id as short
  // as "x".
  EXPECT_EQ(controls[1].json, R"({"signal_id":"x"})");
  EXPECT_EQ(controls[2].code, 320);
  // A switch becomes a request with the signal_id alone: the value 1 from the site file does not
  // appear in it, unlike the SetValue of the setpoint.
  EXPECT_EQ(controls[2].json, R"({"signal_id":"140800280010"})");
}

// Unlike the controls to be sent, names in the allow-list are not turned into codes and signal
// ids. An entry holds either names or a code with its signal ids, and the list that was not given
// stays empty.
TEST(SiteNamedControls, TheAllowListKeepsItsNames) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::ofstream(dir.File("map.json")) << kNamedMap;
  std::ofstream(dir.File("site.json")) << R"({"devices": [{"port": "/dev/null", "data_id": 1,
      "map": "map.json", "remote_control": [{"names": ["setpoint", "switch"]},
                                            {"code": 320, "signal_ids": ["a"]}]}]})";
  SitePlan plan;
  std::string error;
  ASSERT_TRUE(PlanFromSiteFile(dir.File("site.json"), plan, error)) << error;
  // at() throws if the plan has no device, which fails the test instead of reading past the end of
  // the list.
  const RemoteAllowList& allowed = plan.devices.at(0).remote_control;
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0].names, (std::vector<std::string>{"setpoint", "switch"}));
  EXPECT_TRUE(allowed[0].signal_ids.empty());
  EXPECT_TRUE(allowed[1].names.empty());
  EXPECT_EQ(allowed[1].code, 320);
  EXPECT_EQ(allowed[1].signal_ids, (std::vector<std::string>{"a"}));
}

// Exactly one edit counts, so equal words are not apart. A swap has to be of neighbours: "ab" and
// "ba" are one apart, "abc" and "cba" are not. "adrdses" needs two swaps, d with r and e with s,
// and "adres" lacks two letters, so both are too far. A change between a capital and a small
// letter is an ordinary change of one letter.
TEST(OneLetterApart, CountsOneAddedDroppedChangedOrSwappedLetter) {
  struct Case {
    const char* a;
    const char* b;
    bool apart;
  } cases[] = {
      {"address", "adress", true},
      {"address", "addresss", true},
      {"address", "Address", true},
      {"address", "adderss", true},
      {"address", "daddress", true},
      {"address", "addresz", true},
      {"address", "address", false},
      {"address", "adres", false},
      {"address", "adrdses", false},
      {"address", "sserdda", false},
      {"", "a", true},
      {"ab", "ba", true},
      {"abc", "cba", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneLetterApart(c.a, c.b), c.apart) << c.a << " / " << c.b;
    // The answer may not depend on the order of the words: a letter added in one direction is a
    // letter dropped in the other, and both must be recognised.
    EXPECT_EQ(OneLetterApart(c.b, c.a), c.apart) << c.b << " / " << c.a;
  }
}

TEST(SitePaths, NameMembersAndElementsAsJsonPathsDo) {
  // At the top level there is no parent, so no dot is put in front.
  EXPECT_EQ(MemberPath("", "devices"), "devices");
  // Indexes count from 0, so devices[3] is the fourth device.
  EXPECT_EQ(IndexPath("devices", 3), "devices[3]");
  EXPECT_EQ(MemberPath("devices[3]", "config"), "devices[3].config");
  // A name that is not a plain word goes in brackets and quotes, with quotes and backslashes
  // inside it escaped. Without the C++ escapes, the name /dev/tty"S\1 becomes
  // ports["/dev/tty\"S\\1"].
  EXPECT_EQ(MemberPath("ports", "/dev/tty\"S\\1"), "ports[\"/dev/tty\\\"S\\\\1\"]");
  // A name that starts with a digit is also put in brackets, even at the top level.
  EXPECT_EQ(MemberPath("", "2x"), "[\"2x\"]");
}

}  // namespace
