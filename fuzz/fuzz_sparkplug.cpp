// libFuzzer target of the Sparkplug B decoder and the commands a broker hands the node:
// the input is a payload's bytes (each an exactly sized heap buffer, so a read outside it
// is caught). A refused payload names why and leaves nothing; an accepted one encodes
// again to bytes that decode to the same payload, and is read as an NCMD and as a DCMD of
// a device whose map has every type.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sparkplug_payload.h"
#include "sparkplug_session.h"

namespace {

// A broken promise names the line that made it before the abort.
void RequireAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_sparkplug.cpp:%d: requirement broken\n", line);
  std::abort();
}
#define Require(condition) RequireAt((condition), __LINE__)

const sparkplug::Session& Node() {
  static const sparkplug::Session session = [] {
    regmap::RecordLayout layout;
    auto map = std::make_shared<regmap::RegisterMap>();
    std::string error;
    Require(regmap::ParseLayout(R"({"record_id": 1, "size": 16, "blocks": [
        {"step": 0, "area": 5, "start": 0, "count": 16, "offset": 0}]})",
                                layout, error));
    Require(regmap::RegisterMap::Parse(R"({"registers": [
        {"name": "a", "area": 5, "address": 0, "type": "u8"},
        {"name": "b", "area": 5, "address": 1, "type": "i8"},
        {"name": "c", "area": 5, "address": 2, "type": "u16", "order": "big"},
        {"name": "d", "area": 5, "address": 4, "type": "i16", "order": "little", "scale": 0.1},
        {"name": "e", "area": 5, "address": 6, "type": "u32", "order": "big"},
        {"name": "f", "area": 5, "address": 10, "type": "f32", "order": "big"},
        {"name": "g", "area": 5, "address": 14, "type": "bit", "bit": 0},
        {"name": "h", "area": 5, "address": 15, "type": "bits", "bit": 0, "width": 4}]})",
                                       layout, *map, error));
    return sparkplug::Session({"g", "n"}, {{"dev", map}});
  }();
  return session;
}

bool SameValue(const sparkplug::Value& a, const sparkplug::Value& b) {
  // NaN is not equal to itself; the same bits are the same value here.
  if (const auto* fa = std::get_if<float>(&a)) {
    const auto* fb = std::get_if<float>(&b);
    return fb != nullptr && std::memcmp(fa, fb, sizeof *fa) == 0;
  }
  if (const auto* da = std::get_if<double>(&a)) {
    const auto* db = std::get_if<double>(&b);
    return db != nullptr && std::memcmp(da, db, sizeof *da) == 0;
  }
  return a == b;
}

void RequireSame(const sparkplug::Payload& a, const sparkplug::Payload& b) {
  Require(a.timestamp == b.timestamp && a.seq == b.seq && a.metrics.size() == b.metrics.size());
  for (std::size_t i = 0; i < a.metrics.size(); ++i) {
    const sparkplug::Metric& x = a.metrics[i];
    const sparkplug::Metric& y = b.metrics[i];
    Require(x.name == y.name && x.alias == y.alias && x.timestamp == y.timestamp &&
            x.datatype == y.datatype && x.is_historical == y.is_historical &&
            x.is_null == y.is_null && SameValue(x.value, y.value) &&
            x.properties.size() == y.properties.size());
    for (std::size_t k = 0; k < x.properties.size(); ++k) {
      Require(x.properties[k].key == y.properties[k].key &&
              x.properties[k].type == y.properties[k].type &&
              x.properties[k].is_null == y.properties[k].is_null &&
              SameValue(x.properties[k].value, y.properties[k].value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  sparkplug::Payload payload;
  std::string error;
  if (!sparkplug::DecodePayload(input.data(), input.size(), payload, error)) {
    Require(!error.empty() && payload.metrics.empty() && !payload.seq && !payload.timestamp);
    return 0;
  }
  Require(payload.metrics.size() <= sparkplug::kMaxMetrics);
  const std::vector<std::uint8_t> again = sparkplug::EncodePayload(payload);
  sparkplug::Payload reread;
  Require(sparkplug::DecodePayload(again.data(), again.size(), reread, error));
  RequireSame(payload, reread);

  bool rebirth = false;
  Require(sparkplug::Session::ReadRebirthRequest(input.data(), input.size(), rebirth, error));
  std::vector<sparkplug::NamedWrite> writes;
  if (Node().ReadDeviceCommand("dev", input.data(), input.size(), writes, error)) {
    Require(writes.size() == payload.metrics.size());
    for (const auto& w : writes) Require(w.device_id == "dev" && !w.value_text.empty());
  } else {
    Require(writes.empty() && !error.empty());
  }
  return 0;
}
