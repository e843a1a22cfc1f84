// Writes the messages of one Sparkplug B session into a folder, NN.topic and NN.bin for
// the NNth, for decode_test.mjs to read with a decoder we did not write.
// Usage: sparkplug_write_messages FOLDER

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sparkplug_session.h"

namespace {

// Plays one short session of a single pump and writes each message to disk as a topic file and a
// payload file. Main collects the messages in the order the session gives them: the will, the
// node's birth, the pump's birth, live data, a historical record and the pump's death. That order
// matters, because the historical record is sent only while the pump is born. Write then encodes
// them one by one, numbered from 00.
constexpr const char* kLayout = R"({"record_id": 1, "size": 12, "blocks": [
    {"step": 0, "area": 5, "start": 0, "count": 12, "offset": 0}]})";

// The f32 ratio fills bytes 8 to 11, which is why the layout needs 12 bytes.
constexpr const char* kPumpMap = R"({"registers": [
    {"name": "temp", "area": 5, "address": 0, "type": "i16", "order": "little",
     "scale": 0.1, "offset": -40, "unit": "degC", "description": "supply", "deadband": 0.5},
    {"name": "mode", "area": 5, "address": 2, "type": "bits", "bit": 0, "width": 2},
    {"name": "run", "area": 5, "address": 3, "type": "bit", "bit": 0},
    {"name": "count", "area": 5, "address": 4, "type": "u16", "order": "big", "deadband": 2},
    {"name": "trim", "area": 5, "address": 6, "type": "i8"},
    {"name": "ratio", "area": 5, "address": 8, "type": "f32", "order": "big"}]})";

// Returns null after printing the reason, and main then ends with 1 before it touches the folder.
std::shared_ptr<const regmap::RegisterMap> PumpMap() {
  regmap::RecordLayout layout;
  auto map = std::make_shared<regmap::RegisterMap>();
  std::string error;
  if (!regmap::ParseLayout(kLayout, layout, error) ||
      !regmap::RegisterMap::Parse(kPumpMap, layout, *map, error)) {
    std::fprintf(stderr, "the pump's map: %s\n", error.c_str());
    return nullptr;
  }
  return map;
}

bool Write(const std::filesystem::path& folder, std::size_t n, const sparkplug::Message& m) {
  // Two digits keep the files in message order when sorted by name: 7 gives "07" and 10 gives
  // "10".
  const std::string stem = (n < 10 ? "0" : "") + std::to_string(n);
  const std::vector<std::uint8_t> bytes = sparkplug::EncodePayload(m.payload);
  std::ofstream topic(folder / (stem + ".topic"));
  topic << m.topic;
  // Binary mode keeps the payload's bytes as they are; text mode would change line-end bytes on
  // Windows.
  std::ofstream payload(folder / (stem + ".bin"), std::ios::binary);
  payload.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
  return topic.good() && payload.good();
}

}  // namespace

// Exits with 2 for wrong usage and 1 when the map, the historical record or a file fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const auto map = PumpMap();
  if (!map) return 1;
  const std::filesystem::path folder(argv[1]);
  std::error_code ignored;
  // Deletes the folder with everything in it, so that no message of an earlier run is left among
  // the new ones. The argument must therefore name a folder that holds nothing else.
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder);

  constexpr std::uint64_t t0 = 1700000000000;
  sparkplug::Session session({"plant", "edge1"}, {{"pump", map}});
  std::vector<sparkplug::Message> out;
  out.push_back(session.Begin(5, t0));
  // The pump has no record yet, so this adds only the NBIRTH.
  for (auto& m : session.Online({"0.1.0", 42}, t0 + 1)) out.push_back(std::move(m));
  // temp, mode, run, count, trim, ratio
  const std::array<double, 6> born{21.5, 2, 1, 700, -3, 0.25};
  const std::array<double, 6> next{-40, 3, 0, 65535, -128, -1.5};
  for (auto& m : session.Record(0, t0 + 10, born.data())) out.push_back(std::move(m));
  for (auto& m : session.Record(0, t0 + 20, next.data())) out.push_back(std::move(m));
  sparkplug::Message historical;
  // Comes after the birth, or the answer would not be kSent, and before Silent ends the pump's
  // life. Its time lies 5000 before the session's start.
  if (session.Historical(0, t0 - 5000, born.data(), historical) !=
      sparkplug::HistoricalOutcome::kSent) {
    std::fprintf(stderr, "the historical record was not sent\n");
    return 1;
  }
  out.push_back(std::move(historical));
  if (auto death = session.Silent(0, t0 + 30)) out.push_back(std::move(*death));

  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!Write(folder, i, out[i])) {
      std::fprintf(stderr, "cannot write message %zu into %s\n", i, argv[1]);
      return 1;
    }
  }
  std::printf("%zu messages in %s\n", out.size(), argv[1]);
  return 0;
}
