// The record as stored and exchanged, checked on the machine the build targets: history
// rows and cached records written on one machine are read by offset on another, so the
// layout the compiler gives the record must be the storage format on each of them.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "qrx_time.h"
#include "record.h"

namespace {

struct StoredField {
  const char* name;
  std::size_t offset;  ///< where the storage format puts the field
  std::size_t size;
  const char* holds;
  std::size_t compiled_offset;  ///< where this build's compiler put it
  std::size_t compiled_size;
};

using Record = Mirvane_tq8031_Data_t;

#define STORED(field, offset, size, holds) \
  StoredField { #field, offset, size, holds, offsetof(Record, field), sizeof(Record::field) }

// The storage format of the record, byte for byte: history rows and cached records hold
// exactly these 187 bytes. Register blocks hold one byte per register, in poll order.
const StoredField kStorageFormat[] = {
    STORED(data_id, 0, 4, "data identifier, the machine's byte order"),
    STORED(area5_1, 4, 14, "area 5, registers 1-14"),
    STORED(area5_25, 18, 15, "area 5, registers 25-39"),
    STORED(area5_48, 33, 8, "area 5, registers 48-55"),
    STORED(area5_65, 41, 10, "area 5, registers 65-74"),
    STORED(area6_0, 51, 14, "area 6, registers 0-13"),
    STORED(area11_0, 65, 16, "area 11, registers 0-15"),
    STORED(area11_16, 81, 10, "area 11, registers 16-25"),
    STORED(area11_30, 91, 16, "area 11, registers 30-45"),
    STORED(area11_46, 107, 10, "area 11, registers 46-55"),
    STORED(area11_60, 117, 16, "area 11, registers 60-75"),
    STORED(area11_76, 133, 10, "area 11, registers 76-85"),
    STORED(area11_90, 143, 16, "area 11, registers 90-105"),
    STORED(area11_106, 159, 10, "area 11, registers 106-115"),
    STORED(area12_0, 169, 10, "area 12, registers 0-9"),
    STORED(area16_0, 179, 1, "area 16, register 0"),
    STORED(time, 180, 7, "latest round completion: year (low, high), month, day, h, min, s"),
};

#undef STORED

constexpr std::size_t kRecordSize = 187;

TEST(RecordAbi, EveryFieldSitsWhereTheStorageFormatPutsIt) {
  for (const StoredField& field : kStorageFormat) {
    EXPECT_EQ(field.compiled_offset, field.offset) << field.name << ": " << field.holds;
    EXPECT_EQ(field.compiled_size, field.size) << field.name << ": " << field.holds;
  }
}

TEST(RecordAbi, TheFormatCoversTheRecordWithoutGapsAndTheRecordIsPacked) {
  std::size_t next = 0;
  for (const StoredField& field : kStorageFormat) {
    EXPECT_EQ(field.offset, next) << field.name << " does not follow the field before it";
    next = field.offset + field.size;
  }
  EXPECT_EQ(next, kRecordSize);
  EXPECT_EQ(sizeof(Mirvane_tq8031_Data_t), kRecordSize);
  // Packed: an array of records, or a record inside a buffer, has no padding either.
  EXPECT_EQ(alignof(Mirvane_tq8031_Data_t), 1u);
  EXPECT_EQ(sizeof(Mirvane_tq8031_Data_t[2]), 2 * kRecordSize);
}

// Stored bytes, as another machine wrote them, read into the record: each field holds
// exactly the bytes at its place in the format.
TEST(RecordAbi, StoredBytesLandInTheirFields) {
  std::vector<unsigned char> stored(kRecordSize);
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<unsigned char>(i + 1);
  Mirvane_tq8031_Data_t record;
  std::memcpy(&record, stored.data(), stored.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (const StoredField& field : kStorageFormat) {
    for (std::size_t i = 0; i < field.size; ++i) {
      ASSERT_EQ(bytes[field.compiled_offset + i], stored[field.offset + i])
          << field.name << " byte " << i;
    }
  }
  EXPECT_EQ(record.area16_0[0], stored[179]);
  EXPECT_EQ(record.time[6], stored[186]);
  // The identifier is stored in the machine's byte order; records move between the
  // laptop and the controllers unchanged only because all of them are little-endian.
  EXPECT_EQ(record.data_id, 0x04030201u) << "this machine is not little-endian";
}

// The time bytes spell the date field by field, so they read the same on every machine,
// also after 2038, when a 32-bit time_t has run out.
TEST(RecordAbi, TheTimeFieldHasTheSameBytesOnEveryMachine) {
  using boost::gregorian::date;
  using boost::posix_time::hours;
  using boost::posix_time::minutes;
  using boost::posix_time::ptime;
  using boost::posix_time::seconds;
  const ttime_t stamp = get_ttime(ptime(date(2038, 1, 19), hours(3) + minutes(14) + seconds(8)));
  EXPECT_EQ(stamp, (ttime_t{0xF6, 0x07, 1, 19, 3, 14, 8}));
  EXPECT_EQ(sizeof(Mirvane_tq8031_Data_t::time), stamp.size());
}

// Round times come from the clock through time_t; it must reach past January 2038.
TEST(RecordAbi, TheClockReachesPast2038) {
  EXPECT_GE(sizeof(std::time_t), 8u) << "time_t ends in January 2038 on this build";
}

}  // namespace
