// Decoding a record with a loaded register map allocates nothing. Counts every malloc
// of the process, so it is built without sanitizers.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "register_map.h"

namespace {

// Three blocks with gaps between them, ending at bytes 17, 80 and 179 of a 187-byte record.
constexpr char kLayout[] = R"({"record_id": 5112, "size": 187, "blocks": [
    {"step": 30, "area": 5, "start": 1, "count": 14, "offset": 4},
    {"step": 35, "area": 11, "start": 0, "count": 16, "offset": 65},
    {"step": 44, "area": 16, "start": 0, "count": 1, "offset": 179}]})";

// One entry for each of the nine types, with both byte orders and some scales and offsets, so each
// decoding path runs while allocations are counted.
constexpr char kMap[] = R"({"registers": [
    {"name": "a", "area": 5, "address": 1, "type": "u8"},
    {"name": "b", "area": 5, "address": 2, "type": "i8", "scale": 0.5},
    {"name": "c", "area": 5, "address": 3, "type": "u16", "order": "big"},
    {"name": "d", "area": 5, "address": 5, "type": "i16", "order": "little", "offset": -4},
    {"name": "e", "area": 5, "address": 7, "type": "u32", "order": "big"},
    {"name": "f", "area": 11, "address": 0, "type": "i32", "order": "little"},
    {"name": "g", "area": 11, "address": 4, "type": "f32", "order": "big", "scale": 2},
    {"name": "h", "area": 16, "address": 0, "type": "bit", "bit": 1},
    {"name": "i", "area": 11, "address": 8, "type": "bits", "bit": 2, "width": 3}]})";

TEST(RegisterMapDecode, AllocatesNothingOnceTheMapIsLoaded) {
  regmap::RecordLayout layout;
  auto map = std::make_shared<regmap::RegisterMap>();
  std::string error;
  ASSERT_TRUE(regmap::ParseLayout(kLayout, layout, error)) << error;
  ASSERT_TRUE(regmap::RegisterMap::Parse(kMap, layout, *map, error)) << error;
  // This object, the two buffers below and the parsed map are made before counting starts, since
  // making them may allocate.
  regmap::RecordValues values(map);
  std::vector<double> direct(map->Size());
  std::vector<unsigned char> record(187);

  allocation_counter::Start();
  bool all_decoded = true;
  for (int round = 0; round < 100; ++round) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      // The bytes shift by one each round, so the decoder meets many different values, not one
      // fixed record.
      record[i] = static_cast<unsigned char>(i * 7 + static_cast<std::size_t>(round));
    }
    // The call stands on the left of && so that it still runs after an earlier round has failed.
    all_decoded = map->Decode(5112, record.data(), record.size(), direct.data()) && all_decoded;
    all_decoded = values.Decode(5112, record.data(), record.size()) && all_decoded;
  }
  // Counting stops before the checks, because the test library may allocate for its own messages.
  const std::size_t allocations = allocation_counter::Stop();
  EXPECT_TRUE(all_decoded);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
