// Which registers each read step of a poll round fetches, and where their bytes
// go in the record. The request builder and the record copy both read this table.
#pragma once

#include <array>

#include "record.h"

namespace tq8031 {

struct Block {
  int step;             ///< poll step that reads the block
  int area;             ///< register area on the device
  int start;            ///< first register address
  int count;            ///< registers read; one record byte each
  unsigned int offset;  ///< where the block's bytes go in the record
};

/// The data identifier under which every record of this driver is published.
inline constexpr int kRecordId = 5112;

inline constexpr int kFirstReadStep = 30;
inline constexpr int kLastReadStep = 44;

inline constexpr std::array<Block, 15> kBlocks{{
    {30, 5, 1, 14, offsetof(Mirvane_tq8031_Data_t, area5_1)},
    {31, 5, 25, 15, offsetof(Mirvane_tq8031_Data_t, area5_25)},
    {32, 5, 48, 8, offsetof(Mirvane_tq8031_Data_t, area5_48)},
    {33, 5, 65, 10, offsetof(Mirvane_tq8031_Data_t, area5_65)},
    {34, 6, 0, 14, offsetof(Mirvane_tq8031_Data_t, area6_0)},
    {35, 11, 0, 16, offsetof(Mirvane_tq8031_Data_t, area11_0)},
    {36, 11, 16, 10, offsetof(Mirvane_tq8031_Data_t, area11_16)},
    {37, 11, 30, 16, offsetof(Mirvane_tq8031_Data_t, area11_30)},
    {38, 11, 46, 10, offsetof(Mirvane_tq8031_Data_t, area11_46)},
    {39, 11, 60, 16, offsetof(Mirvane_tq8031_Data_t, area11_60)},
    {40, 11, 76, 10, offsetof(Mirvane_tq8031_Data_t, area11_76)},
    {41, 11, 90, 16, offsetof(Mirvane_tq8031_Data_t, area11_90)},
    {42, 11, 106, 10, offsetof(Mirvane_tq8031_Data_t, area11_106)},
    {43, 12, 0, 10, offsetof(Mirvane_tq8031_Data_t, area12_0)},
    {44, 16, 0, 1, offsetof(Mirvane_tq8031_Data_t, area16_0)},
}};

/// The block a read step fetches; nullptr for a step that reads nothing.
constexpr const Block* FindBlock(int step) {
  if (step < kFirstReadStep || step > kLastReadStep) return nullptr;
  return &kBlocks[static_cast<std::size_t>(step - kFirstReadStep)];
}

}  // namespace tq8031
