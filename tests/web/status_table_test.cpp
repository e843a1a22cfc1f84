// qrxhost status's table from a devices answer, against literal tables.
#include "status_table.h"

#include <gtest/gtest.h>

namespace {

// The whole text is compared, spaces included: a column is as wide as its widest cell plus two
// spaces, and the last is not padded. Longer ages drop their fraction: 130 s is 2 min, and 400000
// s, about 4.6 days, is 4 d. A null since or age is shown as a dash, and why follows the state in
// brackets unless it is null.
TEST(StatusTable, LinesUpEachDeviceAndTellsWhetherAllAnswer) {
  const struct {
    const char* title;
    const char* json;
    const char* table;
    bool all_answering;
  } cases[] = {
      {"all answering",
       R"({"devices": [
         {"name": "a5", "state": "answering", "why": null, "since": "2026-01-02T03:04:05+00:00",
          "last_round_age_s": 1.25, "rounds_completed": 12, "rounds_abandoned": 0,
          "line": "/dev/ttyUSB0"},
         {"name": "boiler", "state": "answering", "why": null,
          "since": "2026-01-02T03:04:06+00:00", "last_round_age_s": 130, "rounds_completed": 7,
          "rounds_abandoned": 3, "line": "/dev/ttyUSB1"}]})",
       "DEVICE  STATE      SINCE                      LAST ROUND  DONE  ABANDONED  LINE\n"
       "a5      answering  2026-01-02T03:04:05+00:00  1.2 s ago   12    0          /dev/ttyUSB0\n"
       "boiler  answering  2026-01-02T03:04:06+00:00  2 min ago   7     3          /dev/ttyUSB1\n",
       true},
      {"one silent, one starting",
       R"({"devices": [
         {"name": "a5", "state": "not answering", "why": "silence",
          "since": "2026-01-02T03:04:05+00:00", "last_round_age_s": 7200,
          "rounds_completed": 1, "rounds_abandoned": 9, "line": "/dev/A"},
         {"name": "b", "state": "starting", "why": null, "since": null,
          "last_round_age_s": null, "rounds_completed": 0, "rounds_abandoned": 0,
          "line": "/dev/B"}]})",
       "DEVICE  STATE                    SINCE                      LAST ROUND  DONE  ABANDONED  "
       "LINE\n"
       "a5      not answering (silence)  2026-01-02T03:04:05+00:00  2 h ago     1     9          "
       "/dev/A\n"
       "b       starting                 -                          -           0     0          "
       "/dev/B\n",
       false},
      {"a name with a control character is escaped",
       R"({"devices": [{"name": "x\u001by", "state": "given up", "why": "port",
          "since": null, "last_round_age_s": 400000, "rounds_completed": 0,
          "rounds_abandoned": 5, "line": "/dev/A"}]})",
       "DEVICE    STATE            SINCE  LAST ROUND  DONE  ABANDONED  LINE\n"
       "x\\u001by  given up (port)  -      4 d ago     0     5          /dev/A\n",
       false},
  };
  for (const auto& c : cases) {
    StatusTable table;
    std::string error;
    ASSERT_TRUE(ReadStatusTable(c.json, table, error)) << c.title << ": " << error;
    EXPECT_EQ(table.text, c.table) << c.title;
    EXPECT_EQ(table.all_answering, c.all_answering) << c.title;
  }
}

TEST(StatusTable, RefusesWhatIsNotADevicesAnswer) {
  // In turn: no text, no JSON, a root that is not an object, a devices member that is not an
  // array, and an object without that member. Each must also leave a reason in error.
  for (const char* json : {"", "not json", "[]", R"({"devices": 3})", R"({"host": {}})"}) {
    StatusTable table;
    std::string error;
    EXPECT_FALSE(ReadStatusTable(json, table, error)) << json;
    EXPECT_FALSE(error.empty()) << json;
  }
}

// An answer nested deeper than any the host gives is refused, not thrown.
TEST(StatusTable, RefusesAnAnswerNestedTooDeep) {
  StatusTable table;
  std::string error;
  // The brackets balance, 5000 each way, so the text is well-formed JSON. An exception leaving the
  // call would fail the test as well.
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(ReadStatusTable(nested, table, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
