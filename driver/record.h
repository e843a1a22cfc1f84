// The record this driver publishes: 187 bytes, stored and exchanged as raw bytes,
// so every offset below is a storage format.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct Mirvane_tq8031_Data_t {
  std::uint32_t data_id;         ///< the device's data identifier, native byte order
  unsigned char area5_1[14];     ///< area 5, addresses 1-14
  unsigned char area5_25[15];    ///< area 5, addresses 25-39
  unsigned char area5_48[8];     ///< area 5, addresses 48-55
  unsigned char area5_65[10];    ///< area 5, addresses 65-74
  unsigned char area6_0[14];     ///< area 6, addresses 0-13
  unsigned char area11_0[16];    ///< area 11, addresses 0-15
  unsigned char area11_16[10];   ///< area 11, addresses 16-25
  unsigned char area11_30[16];   ///< area 11, addresses 30-45
  unsigned char area11_46[10];   ///< area 11, addresses 46-55
  unsigned char area11_60[16];   ///< area 11, addresses 60-75
  unsigned char area11_76[10];   ///< area 11, addresses 76-85
  unsigned char area11_90[16];   ///< area 11, addresses 90-105
  unsigned char area11_106[10];  ///< area 11, addresses 106-115
  unsigned char area12_0[10];    ///< area 12, addresses 0-9
  unsigned char area16_0[1];     ///< area 16, address 0
  unsigned char time[7];         ///< host time value of the latest round completion
};
#pragma pack(pop)

static_assert(sizeof(Mirvane_tq8031_Data_t) == 187, "the record is 187 bytes");
static_assert(offsetof(Mirvane_tq8031_Data_t, area5_1) == 4, "blocks follow the identifier");
static_assert(offsetof(Mirvane_tq8031_Data_t, time) == 180, "the time closes the record");
