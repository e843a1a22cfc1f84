// Register store: which registers exist, range reads and the seeded pattern.

#include "registers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

namespace {

using namespace tq8031sim;

TEST(RegisterStore, HasExactlyTheFiveAreas) {
  RegisterStore store;
  // Going past 255 catches an area cut down to one byte: 261 would then pass as area 5, and 272 as
  // area 16.
  for (unsigned area = 0; area < 300; ++area) {
    const bool known = area == 5 || area == 6 || area == 11 || area == 12 || area == 16;
    EXPECT_EQ(IsKnownArea(area), known) << area;
    EXPECT_EQ(store.Get(area, 0).has_value(), known) << area;
    EXPECT_EQ(store.Set(area, 255, 1), known) << area;
  }
}

// The last register of one area and the first of the next are set to different values, so a slip
// across the border between them would show.
TEST(RegisterStore, AreasAndRegistersAreIndependent) {
  RegisterStore store;
  ASSERT_TRUE(store.Set(11, 255, 0xAA));
  ASSERT_TRUE(store.Set(12, 0, 0x55));
  EXPECT_EQ(store.Get(11, 255), 0xAA);
  EXPECT_EQ(store.Get(12, 0), 0x55);
  EXPECT_EQ(store.Get(11, 254), 0);
  EXPECT_EQ(store.Get(12, 255), 0);
  EXPECT_EQ(store.Get(6, 255), 0);
  // Register 256 must be refused, not wrapped to 0 or carried into area 12.
  EXPECT_FALSE(store.Get(11, 256).has_value());
  EXPECT_FALSE(store.Set(11, 256, 1));
}

// Plain unsigned fields, so that cases can go far beyond the valid areas and registers.
struct RangeCase {
  unsigned area, start, count;
  bool ok;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << "area " << c.area << " start " << c.start << " count " << c.count;
}

class ReadRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ReadRange, ReturnsTheRegistersOrNothing) {
  const RangeCase& c = GetParam();
  // Pattern values differ from register to register, so a range read from the wrong start is
  // noticed; a zeroed store would hide it.
  const RegisterStore store = RegisterStore::FromPattern(9, 5);
  const auto data = store.ReadRange(c.area, c.start, c.count);
  ASSERT_EQ(data.has_value(), c.ok);
  if (!c.ok) return;
  ASSERT_EQ(data->size(), c.count);
  for (unsigned i = 0; i < c.count; ++i) EXPECT_EQ((*data)[i], store.Get(c.area, c.start + i));
}

// A range is valid when count is at least 1 and start + count is at most 256: 255 + 1 passes, 255
// + 2 and 1 + 256 do not. In the last case the 32-bit sum wraps to 1, so a test of the sum alone
// would accept it.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRange,
                         ::testing::Values(RangeCase{5, 1, 14, true}, RangeCase{11, 106, 10, true},
                                           RangeCase{16, 0, 1, true}, RangeCase{12, 255, 1, true},
                                           RangeCase{6, 0, 256, true}, RangeCase{6, 0, 0, false},
                                           RangeCase{6, 1, 256, false}, RangeCase{6, 255, 2, false},
                                           RangeCase{6, 256, 1, false}, RangeCase{7, 0, 1, false},
                                           RangeCase{6, 0xFFFF, 0xFFFF, false},
                                           RangeCase{6, 1, 0xFFFFFFFFu,
                                                     false},  // start + count wraps to 0
                                           RangeCase{6, 0xFFFFFFFFu, 2, false}));

TEST(Pattern, IsTheDocumentedFunctionOfSeedAddressAreaAndRegister) {
  for (std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu}) {
    for (std::uint8_t address : {0, 5, 255}) {
      const RegisterStore store = RegisterStore::FromPattern(seed, address);
      for (std::uint8_t area : kAreas) {
        // The counter is wider than a register number; a std::uint8_t would never reach 256 and
        // the loop would not end.
        for (unsigned reg = 0; reg < 256; ++reg) {
          ASSERT_EQ(store.Get(area, reg),
                    PatternValue(seed, address, area, static_cast<std::uint8_t>(reg)));
        }
      }
    }
  }
}

// The test above compares the store with PatternValue itself and would still pass if the function
// changed. These literals pin the function down.
TEST(Pattern, KnownValuesStayFixed) {
  // Low byte of splitmix64(seed << 24 | address << 16 | area << 8 | register); changing the
  // function breaks files and tests of users that recorded these values.
  EXPECT_EQ(PatternValue(1, 5, 5, 0), 191);
  // The packed input is 0x01050501, one more than in the line before, yet the result is not simply
  // its neighbour.
  EXPECT_EQ(PatternValue(1, 5, 5, 1), 185);
  EXPECT_EQ(PatternValue(1, 5, 5, 2), 28);
}

TEST(Pattern, DiffersBetweenSeedsAddressesAndAreas) {
  const RegisterStore base = RegisterStore::FromPattern(1, 5);
  EXPECT_NE(base, RegisterStore::FromPattern(2, 5));
  EXPECT_NE(base, RegisterStore::FromPattern(1, 6));
  // The same seed and address must give the same store on each call.
  EXPECT_EQ(base, RegisterStore::FromPattern(1, 5));
  EXPECT_NE(*base.FindArea(5), *base.FindArea(6));
  // Spread over the byte range, not a constant or a short cycle.
  std::set<std::uint8_t> values(base.FindArea(11)->begin(), base.FindArea(11)->end());
  // 256 evenly random bytes would give about 162 different values, so 120 leaves a margin. The
  // inputs are fixed, so the result does not vary between runs.
  EXPECT_GT(values.size(), 120u);
}

}  // namespace
