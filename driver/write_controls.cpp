// Writes the module's controls as JSON, for hosts that offer them by name and check
// register maps against them without compiling this driver's headers:
//   {"controls": [{"code": 310, "signal_id": "150800310010", "area": 5, "address": 2,
//                  "value": {"min": -128, "max": 255}, "description": "..."},
//                 {"code": 320, "signal_id": "140800280010", "area": 16, "address": 0,
//                  "value": 1, "description": "..."}, ...]}
// "value" is the fixed byte the control writes, or the range of the request's
// "SetValue" it takes. Built and run on the build machine. Usage: write_controls OUTPUT

#include <cstdio>

#include "control_table.h"

namespace {

void WriteValue(std::FILE* out, const tq8031::Control& c) {
  if (c.takes_value) {
    std::fprintf(out, "{\"min\": %d, \"max\": %d}", tq8031::kSetValueMin, tq8031::kSetValueMax);
  } else {
    std::fprintf(out, "%d", c.fixed_value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "{\"controls\": [\n");
  const std::size_t count = sizeof tq8031::kControls / sizeof tq8031::kControls[0];
  for (std::size_t i = 0; i < count; ++i) {
    const tq8031::Control& c = tq8031::kControls[i];
    // The table's texts are the driver's own: digits, letters and blanks, nothing to escape.
    std::fprintf(out, "  {\"code\": %d, \"signal_id\": \"%s\", \"area\": %d, \"address\": %d, ",
                 c.code, c.signal_id, c.area, c.address);
    std::fprintf(out, "\"value\": ");
    WriteValue(out, c);
    std::fprintf(out, ", \"description\": \"%s\"}%s\n", c.description, i + 1 == count ? "" : ",");
  }
  std::fprintf(out, "]}\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
