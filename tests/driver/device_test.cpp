// The driver object: defaults, configuration, cache reload and round completion.

#include <gtest/gtest.h>
#include <json/value.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "device_harness.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

TEST(Defaults, AfterConstruction) {
  DeviceHarness h;
  Tq8031Probe& d = *h.device;
  EXPECT_FALSE(d.phase_);
  // The bus address is already 5, but its character enters the frame only with the configuration;
  // until then it is the bare offset 0x20.
  EXPECT_EQ(Bytes(d.poll_frame_, d.poll_frame_ + 2), (Bytes{0x05, 0x20}));
  EXPECT_EQ(Bytes(d.request_frame_, d.request_frame_ + 64), Zeros(64));
  EXPECT_EQ(Bytes(d.reply_data_, d.reply_data_ + 16), Zeros(16));
  EXPECT_EQ(d.write_value_, 0);
  EXPECT_EQ(d.control_result_, -1);
  EXPECT_EQ(d.DeviceType(), "mirvane_tq8031");
  EXPECT_EQ(d.BaudRate(), 9600);
  EXPECT_EQ(d.Address(), 5u);
  EXPECT_EQ(d.PortOption(), 2);
  EXPECT_EQ(d.DataBits(), 7);
  EXPECT_EQ(d.b_mode_, 1);
  EXPECT_TRUE(d.alarm_ids_.empty());
  EXPECT_TRUE(d.signal_names_.empty());
  EXPECT_EQ(d.Record(), Zeros(187));
  EXPECT_EQ(d.ReceivedLength(), 0u);
  EXPECT_EQ(d.GetChildVDevice(0), nullptr);
  EXPECT_EQ(d.GetChildVDevice(7), nullptr);
  EXPECT_TRUE(d.GetAllChildVDevices().empty());
  EXPECT_TRUE(h.port->frames.empty()) << "construction sends nothing";
}

// The exception does not depend on the index or the name. The text is compared byte by byte, so
// this source has to keep its encoding.
TEST(Defaults, GetValueRaisesDataNotReady) {
  Tq8031Probe d;
  for (unsigned int index : {0u, 1u, 4096u}) {
    try {
      d.Get_Value(index, "any");
      FAIL() << "Get_Value returned";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }
  }
}

TEST(Defaults, TwoObjectsAreIndependent) {
  DeviceHarness a, b;
  ASSERT_TRUE(a.Configure(1, R"({"address": 9})"));
  EXPECT_EQ(a.device->Address(), 9u);
  EXPECT_EQ(b.device->Address(), 5u);
  // Still the unconfigured character: configuring one device must not reach the other through
  // shared state.
  EXPECT_EQ(b.device->poll_frame_[1], 0x20);
}

TEST(Configuration, WritesTheIdentifierAndTheAddressCharacter) {
  DeviceHarness h;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(300));
  EXPECT_EQ(GetCapturedStdout(), "") << "no appSetting, nothing printed";
  const Bytes record = h.device->Record();
  // 300 is 0x0000012C, stored with the low byte first in the first four bytes of the record.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(h.device->poll_frame_[1], 0x25);
  EXPECT_EQ(h.device->DataId(), 300u);
}

// 3000000000 = 0xB2D05E00 is above the range of int: printed and stored unsigned.
TEST(Configuration, ADataIdentifierAboveTwoToThe31IsPrintedUnsigned) {
  DeviceHarness h;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(3000000000u, R"({"appSetting": {"b_mode": 2}})"));
  EXPECT_EQ(GetCapturedStdout(), "InitSetting 3000000000 b_mode_:2\n");
  const Bytes record = h.device->Record();
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), (Bytes{0x00, 0x5E, 0xD0, 0xB2}));
}

// The character is 0x20 plus the address, cut to a byte: 0x20 + 240 = 0x110 gives 0x10, and 0x20 +
// 255 = 0x11F gives 0x1F. A number written as 7.0 counts as whole.
TEST(Configuration, TakesTheBusAddressFromTheConfiguration) {
  struct Case {
    const char* config;
    unsigned char address_char;
  } cases[] = {{R"({"address": 0})", 0x20},
               {R"({"address": 5})", 0x25},
               {R"({"address": 240})", 0x10},
               {R"({"address": 255})", 0x1F},
               {R"({"address": 7.0})", 0x27}};
  for (const Case& c : cases) {
    DeviceHarness h;
    ASSERT_TRUE(h.Configure(1, c.config)) << h.device->ConfigError();
    EXPECT_EQ(h.device->poll_frame_[1], c.address_char) << c.config;
  }
}

// Unlike b_mode, the address is not read from text: the string "5" is refused along with fractions
// and numbers outside 0 to 255. The error has to name the member, so that a wrong setting can be
// found.
TEST(Configuration, RefusesABusAddressOutsideOneByte) {
  for (const char* config :
       {R"({"address": 256})", R"({"address": -1})", R"({"address": 1.5})", R"({"address": "5"})",
        R"({"address": [5]})", R"({"address": 1e30})"}) {
    DeviceHarness h;
    EXPECT_FALSE(h.Configure(1, config)) << config;
    EXPECT_NE(h.device->ConfigError().find("\"address\""), std::string::npos) << config;
    EXPECT_EQ(h.device->Address(), 5u) << "a refused address changes nothing";
  }
}

// The whole expected standard output belongs to the row, because it shows how far the
// configuration was read: "here 1" appears with mode 3 only.
struct ModeCase {
  const char* config;
  int mode;
  const char* output;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.config; }

class ModeSetting : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSetting, ReadsAppSettingBMode) {
  DeviceHarness h;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(300, GetParam().config));
  EXPECT_EQ(GetCapturedStdout(), GetParam().output);
  EXPECT_EQ(h.device->b_mode_, GetParam().mode);
}

// A null or absent b_mode keeps the default 1 and prints nothing, while text without a number
// gives mode 0 and is printed. In the last row thresholdSetting is present but mode 2 leaves it
// unread, hence no "here" lines. Large texts stop at the limits of int here, unlike SetValue,
// which is taken modulo 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSetting,
    ::testing::Values(
        ModeCase{R"({"appSetting": {"b_mode": "3"}})", 3, "InitSetting 300 b_mode_:3\nhere 1\n"},
        ModeCase{R"({"appSetting": {"b_mode": 3}})", 3, "InitSetting 300 b_mode_:3\nhere 1\n"},
        ModeCase{R"({"appSetting": {"b_mode": null}})", 1, ""},
        ModeCase{R"({"appSetting": "b_mode"})", 1, ""}, ModeCase{R"({"appSetting": [3]})", 1, ""},
        ModeCase{R"({"appSetting": {"b_mode": "  -7x"}})", -7, "InitSetting 300 b_mode_:-7\n"},
        ModeCase{R"({"appSetting": {"b_mode": "abc"}})", 0, "InitSetting 300 b_mode_:0\n"},
        ModeCase{R"({"appSetting": {"b_mode": true}})", 0, "InitSetting 300 b_mode_:0\n"},
        // Texts beyond int saturate rather than overflow.
        ModeCase{R"({"appSetting": {"b_mode": "99999999999999999999"}})", INT_MAX,
                 "InitSetting 300 b_mode_:2147483647\n"},
        ModeCase{R"({"appSetting": {"b_mode": "-99999999999999999999"}})", INT_MIN,
                 "InitSetting 300 b_mode_:-2147483648\n"},
        ModeCase{R"({"appSetting": {"b_mode": 2}, "thresholdSetting": {"k": {"ID": 1}}})", 2,
                 "InitSetting 300 b_mode_:2\n"}));

TEST(ThresholdSetting, ANonObjectMemberIsNamedAndSkipped) {
  DeviceHarness h;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(300, R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": 4}})"));
  // "here 2" marks that thresholdSetting was entered and "here k" that the member was reached;
  // nothing follows, as 4 has no parts to read.
  EXPECT_EQ(GetCapturedStdout(), "InitSetting 300 b_mode_:3\nhere 1\nhere 2\nhere k\n");
  EXPECT_TRUE(h.device->alarm_ids_.empty());
  EXPECT_TRUE(h.device->signal_levels_.empty());
}

// The identity is NMAlarmID, ID and SignalNumber, each followed by a semicolon, so a missing part
// leaves an empty field and the others keep their place: "7;2;;". Missing parts are reported by
// name but do not stop the entry. SignalName is not part of the identity, and its absence is not
// reported.
TEST(ThresholdSetting, BuildsTheAlarmIdentityAndNamesMissingParts) {
  DeviceHarness h;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(300, R"({"appSetting": {"b_mode": 3},
      "thresholdSetting": {"sig": {"NMAlarmID": "7", "ID": 2, "SignalName": null}}})"));
  EXPECT_EQ(GetCapturedStdout(),
            "InitSetting 300 b_mode_:3\nhere 1\nhere 2\nhere sig\n"
            "300 SignalNumber is missing\n"
            "mobile:sig:7;2;; level:0 value:0\n");
  EXPECT_EQ(h.device->alarm_ids_.at("sig"), "7;2;;");
  EXPECT_TRUE(h.device->signal_names_.empty()) << "a null SignalName adds nothing";
  // The entry is created with level 0 and value 0 when the host has not supplied any.
  EXPECT_EQ(h.device->signal_levels_.at("sig"), 0);
  EXPECT_EQ(h.device->signal_values_.at("sig"), 0.0f);
}

TEST(ThresholdSetting, ShowsTheHostsLevelAndValue) {
  DeviceHarness h;
  // Set before the configuration, which must show these values and not reset them to 0.
  h.device->signal_levels_["b"] = 2;
  h.device->signal_values_["b"] = 1.5f;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(9, R"({"appSetting": {"b_mode": "3"}, "thresholdSetting":
      {"b": {"NMAlarmID": 1, "ID": "x", "SignalNumber": 4, "SignalName": "Pressure"},
       "a": {}}})"));
  // "a" comes before "b" although the text lists "b" first, because JsonCpp keeps object members
  // sorted by key. Numbers and strings serve equally as identity parts.
  EXPECT_EQ(GetCapturedStdout(),
            "InitSetting 9 b_mode_:3\nhere 1\nhere 2\n"
            "here a\n9 NMAlarmID is missing\n9 ID is missing\n9 SignalNumber is missing\n"
            "mobile:a:;;; level:0 value:0\n"
            "here b\nmobile:b:1;x;4; level:2 value:1.5\n");
  EXPECT_EQ(h.device->signal_names_.at("b"), "Pressure");
  EXPECT_EQ(h.device->alarm_ids_.at("a"), ";;;");
}

// The second text has no appSetting, yet its thresholds are read because mode 3 is still in force.
// The entry for "a" is rebuilt from the new text alone, and "b", which is not mentioned, remains.
TEST(ThresholdSetting, ALaterConfigurationOverwritesSharedKeysAndKeepsOthers) {
  DeviceHarness h;
  CaptureStdout();
  ASSERT_TRUE(h.Configure(1, R"({"appSetting": {"b_mode": 3}, "thresholdSetting":
      {"a": {"ID": 1, "SignalName": "A1"}, "b": {"ID": 2}}})"));
  ASSERT_TRUE(h.Configure(1, R"({"thresholdSetting": {"a": {"ID": 9, "SignalName": "A2"}}})"));
  GetCapturedStdout();
  EXPECT_EQ(h.device->b_mode_, 3) << "the mode stays without a new b_mode";
  EXPECT_EQ(h.device->alarm_ids_.at("a"), ";9;;");
  EXPECT_EQ(h.device->alarm_ids_.at("b"), ";2;;");
  EXPECT_EQ(h.device->signal_names_.at("a"), "A2");
}

// The same unreadable text goes in by two ways: Configure() reports it as false plus an error
// text, while InitSetting() called directly lets the exception through. The threshold rows need
// b_mode 3, since other modes would skip the part under test.
TEST(ThresholdSetting, ConfigurationsTheDeviceCannotReadAreConfigErrorsNotCrashes) {
  const char* configs[] = {
      R"({"appSetting": {"b_mode": [3]}})",
      R"({"appSetting": {"b_mode": {"x": 1}}})",
      R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [{"ID": 1}]})",
      R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"ID": [1]}}})",
      R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"SignalName": {}}}})",
  };
  for (const char* config : configs) {
    DeviceHarness h;
    CaptureStdout();
    EXPECT_FALSE(h.Configure(1, config)) << config;
    // Ends this capture even though its text is not needed: GoogleTest allows only one capture of
    // standard output at a time, and another starts below.
    GetCapturedStdout();
    EXPECT_NE(h.device->ConfigError().find("cannot read its configuration"), std::string::npos)
        << h.device->ConfigError();
    // The device itself raises the JSON library's exception, as it stands.
    CaptureStdout();
    EXPECT_THROW(h.device->InitSetting(ParseJson(config)), Json::Exception) << config;
    GetCapturedStdout();
  }
}

class CacheReload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.Configure(300));
    // 7 is odd, so i * 7 modulo 256 differs for all 187 positions, and a shifted or partial copy
    // would show. The first bytes, 00 07 0E 15, also differ from the configured identifier 2C 01
    // 00 00.
    for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<unsigned char>(i * 7);
  }
  DeviceHarness h;
  Bytes cached = Bytes(187);
};

// A reload runs the completion of a round: the record is published and saved to the history. The
// first 180 bytes pass through unchanged, and the last 7 are replaced by the time of the reload.
TEST_F(CacheReload, AcceptsExactlyOneRecordAndPublishesItAtOnce) {
  CaptureStdout();
  EXPECT_TRUE(h.device->LoadFromCache(cached.data(), 187));
  EXPECT_EQ(GetCapturedStdout(), "rvSize is 0\n");
  ASSERT_EQ(h.controller->published.size(), 1u);
  const Bytes& sent = h.controller->published[0].bytes;
  ASSERT_EQ(sent.size(), 187u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 180), Bytes(cached.begin(), cached.begin() + 180))
      << "the cached identifier is kept";
  const ttime_t stamp = get_ttime(h.device->LastUpdate());
  EXPECT_EQ(Bytes(sent.begin() + 180, sent.end()), Bytes(stamp.begin(), stamp.end()));
  EXPECT_EQ(h.controller->history.at(0), sent);
  EXPECT_TRUE(h.device->DataValid());
}

TEST_F(CacheReload, TheStringFormBehavesLikeTheByteForm) {
  CaptureStdout();
  EXPECT_TRUE(h.device->LoadFromCache(std::string(cached.begin(), cached.end())));
  EXPECT_FALSE(h.device->LoadFromCache(std::string(186, 'x')));
  GetCapturedStdout();
  // One record for two calls: the text of 186 bytes was refused without being published.
  EXPECT_EQ(h.controller->published.size(), 1u);
}

// Zero and negative lengths are refused like the near misses 186 and 188. The silent output shows
// that the refusal comes before any completion work, which would print the rvSize line.
TEST_F(CacheReload, RefusesEveryOtherLengthAndChangesNothing) {
  const Bytes before = h.device->Record();
  const Bytes big(4096, 0x55);
  CaptureStdout();
  for (int len : {0, 1, 186, 188, 4096, -1, INT_MIN}) {
    EXPECT_FALSE(h.device->LoadFromCache(big.data(), len)) << len;
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(h.device->Record(), before);
  EXPECT_FALSE(h.device->DataValid());
  EXPECT_TRUE(h.controller->published.empty());
  EXPECT_TRUE(h.controller->history.empty());
}

// The identifier in the record belongs to whoever wrote last. Reloading after the configuration
// keeps the cached one, as the test above shows; configuring after the reload puts 300, low byte
// 0x2C, in its place.
TEST(CacheReloadOrder, ALaterConfigurationRewritesTheIdentifier) {
  DeviceHarness h;
  Bytes cached(187, 0);
  cached[0] = 0x99;
  CaptureStdout();
  ASSERT_TRUE(h.device->LoadFromCache(cached.data(), 187));
  GetCapturedStdout();
  EXPECT_EQ(h.device->Record()[0], 0x99) << "reload before configuration keeps its identifier";
  ASSERT_TRUE(h.Configure(300));
  EXPECT_EQ(h.device->Record()[0], 0x2C);
}

// Host and device write to one shared log, so the order of calls between the two can be checked.
// The log is attached after Configure(), which keeps configuration calls out of it.
class RoundCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.Configure(300));
    h.controller->log = &log;
    h.device->log = &log;
  }
  std::string Complete() {
    CaptureStdout();
    h.device->RoundDone();
    return GetCapturedStdout();
  }
  DeviceHarness h;
  std::vector<std::string> log;
};

// The record is published before the checks and goes into the history after them. Names are taken
// from ao_names_ in order: "a" is listed twice and checked twice, "missing" has no value and is
// passed over, and "b" has a value but is not listed, so it is not checked.
TEST_F(RoundCompletion, CallsTheHostInOrder) {
  h.device->ao_names_ = {"a", "missing", "a"};
  h.device->ao_values_ = {{"a", 1.5f}, {"b", 2.0f}};
  h.device->batch_rules_.resize(2);
  EXPECT_EQ(Complete(), "rvSize is 2\n");
  const std::vector<std::string> expected = {
      "SendSP 5112 187 false",
      "Reset",
      "RunCheckThreshold",
      "CheckAOReport a 1.500000",
      "CheckThreshold a [] 1.500000 1",
      "CheckAOReport a 1.500000",
      "CheckThreshold a [] 1.500000 1",
      "DoBatchCheckThreshold 2",
      "SaveDeviceHistory 187",
  };
  EXPECT_EQ(log, expected);
  EXPECT_EQ(h.device->ao_values_.count("missing"), 0u) << "a missing name is not inserted";
  // The rules serve one round only; they are handed to the batch check and then emptied.
  EXPECT_TRUE(h.device->batch_rules_.empty());
  EXPECT_EQ(h.device->comm_state_, 1);
  EXPECT_TRUE(h.device->DataValid());
}

TEST_F(RoundCompletion, StampsTheRecordWithTheCompletionTime) {
  Complete();
  const ttime_t stamp = get_ttime(h.device->LastUpdate());
  const Bytes record = h.device->Record();
  // The stamp fills the last 7 bytes of the record, from offset 180.
  EXPECT_EQ(Bytes(record.begin() + 180, record.end()), Bytes(stamp.begin(), stamp.end()));
  // Either byte of the year may be zero by itself, so the two are combined.
  EXPECT_NE(stamp[0] | stamp[1], 0) << "the year is set";
  // Equality with the finished record shows that the stamp was written before publishing.
  EXPECT_EQ(h.controller->published.at(0).bytes, record);
  EXPECT_FALSE(h.controller->published.at(0).flag);
}

// The flag is set if a value check or the batch check reports. With "a" reporting and "b" not, the
// later false must not clear it. The row without reports comes last on the same device, so a flag
// left over from an earlier round would be caught.
TEST_F(RoundCompletion, ReportPendingReflectsOnlyThisRound) {
  struct Case {
    bool first_ao, batch, pending;
  } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
  h.device->ao_names_ = {"a", "b"};
  h.device->ao_values_ = {{"a", 1.0f}, {"b", 2.0f}};
  for (const Case& c : cases) {
    h.controller->ao_report_true =
        c.first_ao ? std::vector<std::string>{"a"} : std::vector<std::string>{};
    h.controller->batch_result = c.batch;
    Complete();
    EXPECT_EQ(h.device->ReportPending(), c.pending) << c.first_ao << c.batch;
    EXPECT_EQ(h.device->comm_state_, 1);
  }
}

// With no names and no rules the batch check is still called, with size 0, and its answer alone
// sets the flag.
TEST_F(RoundCompletion, EmptyListsStillRunTheBatchCheck) {
  h.controller->batch_result = true;
  EXPECT_EQ(Complete(), "rvSize is 0\n");
  EXPECT_EQ(h.controller->last_batch_size, 0u);
  EXPECT_TRUE(h.device->ReportPending());
}

}  // namespace
