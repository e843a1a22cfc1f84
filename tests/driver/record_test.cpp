// The record layout and the block table: a storage format others read by offset.

#include "record.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "block_table.h"

namespace {

using tq8031::kBlocks;

TEST(Record, IsPacked187BytesWithEveryFieldAtItsOffset) {
  EXPECT_EQ(sizeof(Mirvane_tq8031_Data_t), 187u);
  struct Field {
    std::size_t offset, size, expected_offset, expected_size;
  };
#define FIELD(name, off, len) \
  Field { offsetof(Mirvane_tq8031_Data_t, name), sizeof(Mirvane_tq8031_Data_t::name), off, len }
  const Field fields[] = {
      FIELD(data_id, 0, 4),      FIELD(area5_1, 4, 14),      FIELD(area5_25, 18, 15),
      FIELD(area5_48, 33, 8),    FIELD(area5_65, 41, 10),    FIELD(area6_0, 51, 14),
      FIELD(area11_0, 65, 16),   FIELD(area11_16, 81, 10),   FIELD(area11_30, 91, 16),
      FIELD(area11_46, 107, 10), FIELD(area11_60, 117, 16),  FIELD(area11_76, 133, 10),
      FIELD(area11_90, 143, 16), FIELD(area11_106, 159, 10), FIELD(area12_0, 169, 10),
      FIELD(area16_0, 179, 1),   FIELD(time, 180, 7),
  };
#undef FIELD
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, f.expected_offset);
    EXPECT_EQ(f.size, f.expected_size);
  }
}

TEST(BlockTable, ListsStepsThirtyToFortyFourInOrder) {
  const int expected[15][4] = {{5, 1, 14, 4},      {5, 25, 15, 18},   {5, 48, 8, 33},
                               {5, 65, 10, 41},    {6, 0, 14, 51},    {11, 0, 16, 65},
                               {11, 16, 10, 81},   {11, 30, 16, 91},  {11, 46, 10, 107},
                               {11, 60, 16, 117},  {11, 76, 10, 133}, {11, 90, 16, 143},
                               {11, 106, 10, 159}, {12, 0, 10, 169},  {16, 0, 1, 179}};
  for (std::size_t i = 0; i < kBlocks.size(); ++i) {
    const tq8031::Block& b = kBlocks[i];
    EXPECT_EQ(b.step, 30 + static_cast<int>(i));
    EXPECT_EQ(b.area, expected[i][0]);
    EXPECT_EQ(b.start, expected[i][1]);
    EXPECT_EQ(b.count, expected[i][2]);
    EXPECT_EQ(b.offset, static_cast<unsigned int>(expected[i][3]));
    EXPECT_EQ(tq8031::FindBlock(b.step), &b);
  }
}

TEST(BlockTable, TilesTheRecordBetweenIdentifierAndTime) {
  unsigned int next = offsetof(Mirvane_tq8031_Data_t, area5_1);
  for (const tq8031::Block& b : kBlocks) {
    EXPECT_EQ(b.offset, next) << "step " << b.step;
    EXPECT_LE(b.count, 16) << "a block fits the decoded reply";
    next = b.offset + static_cast<unsigned int>(b.count);
  }
  EXPECT_EQ(next, offsetof(Mirvane_tq8031_Data_t, time));
}

TEST(BlockTable, HasNoRowOutsideTheReadSteps) {
  for (int step : {0, 29, 45, 100, 102, 106, 110, 310, 320, -1}) {
    EXPECT_EQ(tq8031::FindBlock(step), nullptr) << step;
  }
}

}  // namespace
