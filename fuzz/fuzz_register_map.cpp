// libFuzzer target of the register-map parser and checker: the input is a map's text,
// checked against the layout of the driver's records (and read as a controls file too). A refused
// map names why; an accepted one places every byte inside the record and decodes any record (each
// an exactly sized heap buffer, so a read outside it is caught) into a values object with one
// number or null per entry.

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "block_table.h"
#include "control_table.h"
#include "module_controls.h"
#include "register_map.h"

namespace {

const regmap::RecordLayout& Layout() {
  static const regmap::RecordLayout layout = [] {
    regmap::RecordLayout l;
    l.record_id = tq8031::kRecordId;
    l.size = sizeof(Mirvane_tq8031_Data_t);
    for (const tq8031::Block& b : tq8031::kBlocks) {
      l.blocks.push_back({b.step, b.area, b.start, b.count, b.offset});
    }
    return l;
  }();
  return layout;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

const regmap::ControlTable& Controls() {
  static const regmap::ControlTable table = [] {
    regmap::ControlTable t;
    for (const tq8031::Control& c : tq8031::kControls) {
      t.controls.push_back({c.code, c.signal_id, c.area, c.address, c.takes_value, c.fixed_value,
                            c.takes_value ? tq8031::kSetValueMin : c.fixed_value,
                            c.takes_value ? tq8031::kSetValueMax : c.fixed_value, c.description});
    }
    return t;
  }();
  return table;
}

// Every entry by name with values at and beyond the edges: a request or a reason.
void CheckNamedControls(const regmap::RegisterMap& map) {
  std::string error;
  Require(regmap::CheckWritableEntries(map, Controls(), error) || !error.empty());
  for (const regmap::RegisterEntry& e : map.Entries()) {
    for (const char* value : {"0", "1", "-1", "255", "-128", "21.5", "1e308", "-1e308", "x"}) {
      ControlRequest request{0, {}};
      error.clear();
      if (regmap::ResolveNamedControl(map, Controls(), e.name, value, request, error)) {
        Require(e.writable && !request.json.empty());
      } else {
        Require(!error.empty());
      }
    }
  }
}

void CheckPlaces(const regmap::RegisterMap& map) {
  for (const regmap::RegisterEntry& e : map.Entries()) {
    Require(e.size >= 1 && e.size <= 4);
    for (int i = 0; i < e.size; ++i) {
      Require(e.record_offsets[static_cast<std::size_t>(i)] < map.RecordSize());
    }
  }
}

// Decodes `fill` as a record and checks the values object names every entry.
void CheckDecodes(const std::shared_ptr<const regmap::RegisterMap>& map,
                  const std::vector<unsigned char>& fill) {
  regmap::RecordValues values(map);
  const std::unique_ptr<unsigned char[]> record(new unsigned char[map->RecordSize()]);
  for (std::size_t i = 0; i < map->RecordSize(); ++i) record[i] = fill[i % fill.size()];
  Require(values.Decode(map->RecordId(), record.get(), map->RecordSize()));
  Require(!values.Decode(map->RecordId(), record.get(), map->RecordSize() - 1));
  Require(!values.Decode(map->RecordId() + 1, record.get(), map->RecordSize()));

  Json::Value object;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string text = values.Json();
  Require(reader->parse(text.data(), text.data() + text.size(), &object, nullptr));
  Require(object.isObject() && object.size() == map->Size());
  for (const regmap::RegisterEntry& e : map->Entries()) {
    const Json::Value* value = object.find(e.name.data(), e.name.data() + e.name.size());
    Require(value != nullptr && (value->isNumeric() || value->isNull()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  regmap::RecordLayout parsed_layout;
  std::string layout_error;
  if (!regmap::ParseLayout(text, parsed_layout, layout_error)) Require(!layout_error.empty());

  regmap::ControlTable controls;
  std::string controls_error;
  if (!regmap::ParseControls(text, controls, controls_error)) Require(!controls_error.empty());

  auto map = std::make_shared<regmap::RegisterMap>();
  std::string error;
  if (!regmap::RegisterMap::Parse(text, Layout(), *map, error)) {
    Require(!error.empty());
    return 0;
  }
  Require(map->Size() >= 1 && map->Size() <= regmap::kMaxEntries);
  CheckPlaces(*map);
  std::vector<unsigned char> input(data, data + size);
  for (const std::vector<unsigned char>& fill :
       {std::vector<unsigned char>{0x00}, std::vector<unsigned char>{0xFF},
        std::vector<unsigned char>{0x7F, 0xC0, 0x00, 0x01}, input}) {
    CheckDecodes(map, fill);
  }
  const std::string listing = regmap::MapListing(*map);
  Require(!listing.empty());
  CheckNamedControls(*map);
  return 0;
}
