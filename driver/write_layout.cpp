// Writes the layout of the driver's records as JSON, for hosts that read records of
// its identifier as data without compiling this driver's headers:
//   {"record_id": 5112, "size": 187,
//    "blocks": [{"step": 30, "area": 5, "start": 1, "count": 14, "offset": 4}, ...]}
// Built and run on the build machine (also in a cross build: the layout is packed, so
// it is the same on every target). Usage: write_layout OUTPUT

#include <cstdio>

#include "block_table.h"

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
  std::fprintf(out, "{\"record_id\": %d, \"size\": %zu,\n \"blocks\": [\n", tq8031::kRecordId,
               sizeof(Mirvane_tq8031_Data_t));
  for (const tq8031::Block& b : tq8031::kBlocks) {
    std::fprintf(
        out, "  {\"step\": %d, \"area\": %d, \"start\": %d, \"count\": %d, \"offset\": %u}%s\n",
        b.step, b.area, b.start, b.count, b.offset, &b == &tq8031::kBlocks.back() ? "" : ",");
  }
  std::fprintf(out, " ]}\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
