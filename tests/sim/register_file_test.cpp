// Register files: the accepted JSON forms, clear errors for bad ones, and the dump.

#include "register_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

namespace {

using namespace tq8031sim;

// An object names its registers by key, while an array fills them from register 0 upwards.
// Registers the text leaves out read as 0, and an empty array is accepted.
TEST(RegisterJson, ObjectAndArrayAreasFillTheGivenRegisters) {
  const RegisterFile file =
      ParseRegisterJson(R"({"5": {"1": 12, "2": 255, "255": 7}, "16": [1, 0, 9], "12": []})");
  EXPECT_FALSE(file.PerDevice());
  const auto store = file.For(5);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(5, 1), 12);
  EXPECT_EQ(store->Get(5, 2), 255);
  EXPECT_EQ(store->Get(5, 255), 7);
  EXPECT_EQ(store->Get(5, 0), 0);
  EXPECT_EQ(store->Get(16, 0), 1);
  EXPECT_EQ(store->Get(16, 2), 9);
  EXPECT_EQ(store->Get(16, 3), 0);
  EXPECT_EQ(store->Get(6, 100), 0);
  EXPECT_EQ(file.For(200), store) << "one object serves every device";
}

TEST(RegisterJson, DevicesFormGivesEachAddressItsOwnRegisters) {
  const RegisterFile file =
      ParseRegisterJson(R"({"devices": {"5": {"6": [3]}, "255": {"6": [4]}, "0": {}}})");
  EXPECT_TRUE(file.PerDevice());
  EXPECT_EQ(file.For(5)->Get(6, 0), 3);
  EXPECT_EQ(file.For(255)->Get(6, 0), 4);
  // Address 0 is listed with an empty object, so it exists with zeroed registers; address 7 is not
  // listed and has no store at all.
  EXPECT_EQ(file.For(0)->Get(6, 0), 0);
  EXPECT_FALSE(file.For(7).has_value());
}

TEST(RegisterJson, FullArrayOf256Loads) {
  std::string values;
  // The values run downwards, so register 0 holds 255 and register 255 holds 0; a reversed or
  // shifted fill would show at the ends.
  for (int i = 0; i < 256; ++i) values += (i ? "," : "") + std::to_string(255 - i);
  const auto store = ParseRegisterJson("{\"11\": [" + values + "]}").For(5);
  EXPECT_EQ(store->Get(11, 0), 255);
  EXPECT_EQ(store->Get(11, 255), 0);
}

// In the shared form the drift list stands beside the areas, and any address asked for gets it. In
// the devices form it stands inside one device and must not reach the others.
TEST(RegisterJson, DriftsBelongToTheirRegistersObject) {
  const RegisterFile shared = ParseRegisterJson(
      R"({"5": {"1": 12}, "drift": ["5:6-7:ramp:10:0:1000", "11:3:sine:60:20:50"]})");
  EXPECT_EQ(shared.For(5)->Get(5, 1), 12);
  ASSERT_EQ(shared.DriftsFor(9).size(), 2u) << "every device has the shared drifts";
  // The range 6-7 covers both ends, hence a width of 2.
  EXPECT_EQ(shared.DriftsFor(9)[0].width, 2u);
  EXPECT_EQ(shared.DriftsFor(9)[1].kind, DriftKind::kSine);

  const RegisterFile per_device =
      ParseRegisterJson(R"({"devices": {"5": {"drift": ["16:0:walk:1:0:9"]}, "7": {"6": [3]}}})");
  ASSERT_EQ(per_device.DriftsFor(5).size(), 1u);
  EXPECT_EQ(per_device.DriftsFor(5)[0].area, 16);
  // A listed device without drifts and an unlisted one both give an empty list, not an error.
  EXPECT_TRUE(per_device.DriftsFor(7).empty());
  EXPECT_TRUE(per_device.DriftsFor(8).empty());
  // The store must equal a fresh one: the drift entry starts nothing by itself and leaves register
  // 16:0 at 0.
  EXPECT_EQ(per_device.For(5), RegisterStore{}) << "drift is no area";
}

struct BadCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // Not owned: the text must outlive the test run, as literals and k257Values do.
  const char* json;
  const char* message_part;  // the error must name what is wrong
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadRegisterJson : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRegisterJson, IsRefusedWithAMessageNamingTheProblem) {
  const BadCase& c = GetParam();
  // EXPECT_THROW would check the type only; catching by hand gives access to the message. Another
  // exception type is not caught here, and GoogleTest reports it as a failure.
  try {
    ParseRegisterJson(c.json);
    FAIL() << "accepted: " << c.json;
  } catch (const RegisterFileError& error) {
    EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
        << "message: " << error.what();
  }
}

// One value more than the 256 registers of an area. It lives at namespace scope because its
// BadCase keeps just the pointer from c_str().
const std::string k257Values = [] {
  std::string values;
  for (int i = 0; i < 257; ++i) values += (i ? ",0" : "0");
  return "{\"5\": [" + values + "]}";
}();

// Positions in messages count from 0: in [0, 256] the bad value is the second entry, so the
// message names register 1, and "entry 1" is the second drift. 1.0 is refused although it is
// whole, and 18446744073709551616 is 2^64, one above the largest unsigned 64-bit value. Changing
// the wording of an error means changing the matching part here.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRegisterJson,
    ::testing::Values(
        BadCase{"Empty", "", "not valid JSON"}, BadCase{"Syntax", "{\"5\": [1,}", "not valid JSON"},
        BadCase{"TrailingText", "{} x", "not valid JSON"},
        BadCase{"Comment", "{} // note", "not valid JSON"},
        BadCase{"DuplicateKey", R"({"5": [1], "5": [2]})", "not valid JSON"},
        BadCase{"TopLevelArray", "[1, 2]", "top level"},
        BadCase{"UnknownArea", R"({"7": [1]})", "area \"7\": unknown area"},
        BadCase{"AreaNotNumber", R"({"five": [1]})", "area \"five\""},
        BadCase{"AreaLeadingZero", R"({"05": [1]})", "area \"05\""},
        BadCase{"AreaNegative", R"({"-5": [1]})", "area \"-5\""},
        BadCase{"AreaHuge", R"({"99999999999999999999999": [1]})", "not a decimal number"},
        BadCase{"AreaNotContainer", R"({"5": 3})", "area \"5\": must be an array"},
        BadCase{"ValueTooBig", R"({"5": [0, 256]})", "area \"5\", register 1: value"},
        BadCase{"ValueNegative", R"({"5": {"3": -1}})", "register 3: value must be"},
        BadCase{"ValueFraction", R"({"5": [1.5]})", "register 0: value must be an integer"},
        BadCase{"ValueWholeReal", R"({"5": [1.0]})", "value must be an integer"},
        BadCase{"ValueString", R"({"5": ["1"]})", "value must be an integer"},
        BadCase{"ValueBool", R"({"5": [true]})", "value must be an integer"},
        BadCase{"ValueNull", R"({"5": [null]})", "value must be an integer"},
        BadCase{"ValueHuge", R"({"5": [18446744073709551616]})", "value must be an integer"},
        BadCase{"RegisterTooBig", R"({"5": {"256": 1}})", "register \"256\""},
        BadCase{"RegisterSpace", R"({"5": {" 1": 1}})", "register \" 1\""},
        BadCase{"TooManyValues", k257Values.c_str(), "at most 256"},
        BadCase{"DevicesNotObject", R"({"devices": [1]})", "\"devices\": must be an object"},
        BadCase{"DevicesWithOtherKey", R"({"devices": {}, "5": [1]})", "no other top-level"},
        BadCase{"DeviceAddressTooBig", R"({"devices": {"256": {}}})", "bus address \"256\""},
        BadCase{"DriftNotArray", R"({"drift": "5:6:ramp:1:0:9"})", "\"drift\": must be an array"},
        BadCase{"DriftNotText", R"({"drift": [5]})", "\"drift\", entry 0: must be a text"},
        BadCase{"DriftBad", R"({"drift": ["5:6:ramp:1:0:9", "5:6-4:ramp:1:0:9"]})",
                "\"drift\", entry 1: registers '6-4'"},
        BadCase{"DriftOverlap",
                R"({"devices": {"5": {"drift": ["5:6:ramp:1:0:9", "5:6:walk:1:0:9"]}}})",
                "device \"5\", \"drift\", entry 1: register 5:6 is driven by two drifts"},
        BadCase{"DeviceBadArea", R"({"devices": {"5": {"13": [1]}}})",
                "device \"5\", area \"13\""}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.name); });

class RegisterFileOnDisk : public ::testing::Test {
 protected:
  // mkstemp creates the file and writes its unique name over the X's, so the pattern must be a
  // writable array. The descriptor is closed at once because Write and the loader open the file by
  // path. If creation fails, GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/sim_registers_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // Each call replaces the former content. The temporary stream is destroyed at the end of the
  // statement, which flushes and closes the file before the loader reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string path_;
};

TEST_F(RegisterFileOnDisk, LoadsAndNamesThePathInErrors) {
  Write(R"({"16": [1]})");
  EXPECT_EQ(LoadRegisterFile(path_).For(5)->Get(16, 0), 1);
  Write(R"({"16": [300]})");
  try {
    LoadRegisterFile(path_);
    FAIL();
  } catch (const RegisterFileError& error) {
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(std::string(error.what()).rfind(path_ + ": area \"16\", register 0", 0), 0u)
        << error.what();
  }
}

TEST_F(RegisterFileOnDisk, MissingDirectoryAndOversizedFilesAreRefused) {
  EXPECT_THROW(LoadRegisterFile(path_ + ".missing"), RegisterFileError);
  EXPECT_THROW(LoadRegisterFile("/tmp"), RegisterFileError);
  // Leading spaces are legal JSON, so this text would parse as an empty object; its size, a little
  // over 5 MiB, is what must get it refused.
  Write(std::string(5 * 1024 * 1024, ' ') + "{}");
  EXPECT_THROW(LoadRegisterFile(path_), RegisterFileError);
}

TEST(RegisterDump, ReadsBackAsTheSameStores) {
  std::map<std::uint8_t, RegisterStore> stores{{5, RegisterStore::FromPattern(3, 5)},
                                               {255, RegisterStore::FromPattern(3, 255)}};
  // A register set to zero must come back as zero as well.
  stores[5].Set(16, 0, 0);
  // The dump uses the devices form, which keeps the two addresses apart when it is read back.
  const RegisterFile file = ParseRegisterJson(RegistersToJson(stores));
  ASSERT_TRUE(file.PerDevice());
  EXPECT_EQ(file.For(5), stores[5]);
  EXPECT_EQ(file.For(255), stores[255]);
  // An address missing from the map must not appear through the dump.
  EXPECT_FALSE(file.For(6).has_value());
}

}  // namespace
