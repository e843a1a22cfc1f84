// The record's register blocks as the device's register map and the record layout
// give them, written out by hand: what the tests expect the driver's own block table
// to say. Deliberately not derived from the driver's headers.
#pragma once

#include <array>

struct RecordBlock {
  int step;             ///< the poll step that reads the block
  int area;             ///< register area
  int start;            ///< first register
  int count;            ///< registers read, one record byte each
  unsigned int offset;  ///< where the block's bytes go in the 187-byte record
};

inline constexpr std::array<RecordBlock, 15> kRecordBlocks{{
    {30, 5, 1, 14, 4},
    {31, 5, 25, 15, 18},
    {32, 5, 48, 8, 33},
    {33, 5, 65, 10, 41},
    {34, 6, 0, 14, 51},
    {35, 11, 0, 16, 65},
    {36, 11, 16, 10, 81},
    {37, 11, 30, 16, 91},
    {38, 11, 46, 10, 107},
    {39, 11, 60, 16, 117},
    {40, 11, 76, 10, 133},
    {41, 11, 90, 16, 143},
    {42, 11, 106, 10, 159},
    {43, 12, 0, 10, 169},
    {44, 16, 0, 1, 179},
}};

inline constexpr unsigned int kRecordSize = 187;
