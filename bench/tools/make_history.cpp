// Writes a history as a polling host would have after a time: `make_history DB DEVICES
// DAYS INTERVAL_S`, rows of devices "d000", "d001", ... (data_id 1, 2, ...), one record
// (5112, 187 bytes) of each every INTERVAL_S seconds over the DAYS before now, device
// after device as the rounds come, committed some thousands of rows at a time. Prints
// the rows written and the seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "history.h"

namespace {

std::string TimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_history DB DEVICES DAYS INTERVAL_S\n");
    return 2;
  }
  const int devices = std::atoi(argv[2]);
  const double days = std::atof(argv[3]);
  const int interval = std::atoi(argv[4]);
  if (devices < 1 || devices > 9999 || days <= 0 || interval < 1) {
    std::fprintf(stderr, "make_history: DEVICES 1-9999, DAYS above 0, INTERVAL_S 1 or more\n");
    return 2;
  }
  std::string error;
  auto store = HistoryStore::Open(argv[1], error);
  if (!store) {
    std::fprintf(stderr, "make_history: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (int d = 0; d < devices; ++d) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", d);
    names.emplace_back(name);
  }
  const auto started = std::chrono::steady_clock::now();
  const std::time_t now = std::time(nullptr);
  const std::time_t first = now - static_cast<std::time_t>(days * 86400);
  std::vector<unsigned char> bytes(187, 0);
  constexpr long kRowsPerCommit = 5000;
  long rows = 0;
  bool open = false;
  for (std::time_t t = first; t < now; t += interval) {
    const std::string text = TimeText(t);
    for (int d = 0; d < devices; ++d) {
      if (!open && !store->Begin(error)) break;
      open = true;
      // Registers that change with time, so that pages do not compress into nothing.
      bytes[4] = static_cast<unsigned char>(t >> 8);
      bytes[5] = static_cast<unsigned char>(t);
      bytes[6] = static_cast<unsigned char>(d);
      if (!store->Append(names[d], text, t, static_cast<uint32_t>(d + 1), 5112, bytes.data(),
                         bytes.size(), error)) {
        break;
      }
      if (++rows % kRowsPerCommit == 0) {
        if (!store->Commit(error)) break;
        open = false;
      }
    }
    if (!error.empty()) break;
  }
  if (error.empty() && open) store->Commit(error);
  if (!error.empty()) {
    std::fprintf(stderr, "make_history: %s\n", error.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%ld rows in %.1f s\n", rows, seconds);
  return 0;
}
