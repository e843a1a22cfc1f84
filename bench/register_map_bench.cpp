// Cost of decoding a record with a register map, beside the cost of a round: the
// template map (every polled register as one byte, 176 values) and a map of mixed
// types, and the values object the records lines carry.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "block_table.h"
#include "register_map.h"

namespace {

// Copies the driver's own block table into the layout that both maps are parsed against and that
// the template map is generated from. A change to the table therefore reaches every benchmark here
// without a second list to keep in step.
regmap::RecordLayout DriverLayout() {
  regmap::RecordLayout layout;
  layout.record_id = tq8031::kRecordId;
  layout.size = sizeof(Mirvane_tq8031_Data_t);
  for (const tq8031::Block& b : tq8031::kBlocks) {
    layout.blocks.push_back({b.step, b.area, b.start, b.count, b.offset});
  }
  return layout;
}

// Each entry has to lie inside a block the driver polls: "level" at area 12 address 9 is the last
// of that block's 10 registers, so a two-byte type there would run past it. "counter" takes
// addresses 90 to 93 and "energy" starts right behind, at 94.
constexpr char kMixedMap[] = R"({"registers": [
  {"name": "supply", "area": 5, "address": 1, "type": "u16", "order": "big", "scale": 0.1},
  {"name": "outdoor", "area": 5, "address": 3, "type": "i16", "order": "little", "scale": 0.1},
  {"name": "pressure", "area": 11, "address": 0, "type": "f32", "order": "big"},
  {"name": "counter", "area": 11, "address": 90, "type": "u32", "order": "little"},
  {"name": "energy", "area": 11, "address": 94, "type": "i32", "order": "big", "scale": 0.001},
  {"name": "pump_on", "area": 16, "address": 0, "type": "bit", "bit": 0},
  {"name": "mode", "area": 6, "address": 0, "type": "bits", "bit": 4, "width": 3},
  {"name": "level", "area": 12, "address": 9, "type": "u8", "scale": 0.5, "offset": -10},
  {"name": "trim", "area": 5, "address": 25, "type": "i8"}]})";

// Returns nullptr once the parse error has been handed to the benchmark state, so callers must
// return before they use the map.
std::shared_ptr<const regmap::RegisterMap> Map(benchmark::State& state, bool template_map) {
  const regmap::RecordLayout layout = DriverLayout();
  auto map = std::make_shared<regmap::RegisterMap>();
  std::string error;
  const std::string text = template_map ? regmap::TemplateMap(layout) : kMixedMap;
  if (!regmap::RegisterMap::Parse(text, layout, *map, error)) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return map;
}

std::vector<unsigned char> Record() {
  std::vector<unsigned char> record(sizeof(Mirvane_tq8031_Data_t));
  // The cast keeps the low eight bits, so byte 9 is 261 - 256 = 5. As 29 is odd, no value repeats
  // within 256 bytes, and each run decodes the same input.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 29);
  return record;
}

// arg 0: the mixed map; 1: the template.
void BM_DecodeRecord(benchmark::State& state) {
  const auto map = Map(state, state.range(0) == 1);
  if (!map) return;
  std::vector<double> values(map->Size());
  const std::vector<unsigned char> record = Record();
  // Read after the map, the values and the record are built, which keeps their allocations out of
  // the difference taken below.
  const std::size_t allocs_before = bench::Allocations();
  for (auto _ : state) {
    const bench::CountAllocations counting;
    benchmark::DoNotOptimize(
        map->Decode(tq8031::kRecordId, record.data(), record.size(), values.data()));
    // DoNotOptimize covers only the returned result; this barrier keeps the writes to the decoded
    // doubles from being dropped.
    benchmark::ClobberMemory();
  }
  state.counters["values"] = static_cast<double>(map->Size());
  // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations would
  // show as 3.
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - allocs_before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeRecord)->ArgName("template")->Arg(0)->Arg(1);

// Decoding and the values object of a records line (this allocates its text).
void BM_DecodeToJson(benchmark::State& state) {
  const auto map = Map(state, state.range(0) == 1);
  if (!map) return;
  // Built once and reused by every iteration, so its construction is not timed, while the making
  // and freeing of each JSON string is.
  regmap::RecordValues values(map);
  const std::vector<unsigned char> record = Record();
  for (auto _ : state) {
    values.Decode(tq8031::kRecordId, record.data(), record.size());
    std::string json = values.Json();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["values"] = static_cast<double>(map->Size());
}
BENCHMARK(BM_DecodeToJson)->ArgName("template")->Arg(0)->Arg(1);

}  // namespace
