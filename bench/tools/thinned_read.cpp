// The store's side of the records route, without HTTP: `thinned_read DB DEVICE RUNS`
// times HistoryStore::ReadThinned for the device's last hour, day and week (limit 5000)
// against the walk that reads every row of the span whole (ForEachRecord by device and
// time), each the median of RUNS runs, on one read-only connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "history.h"

namespace {

double MedianMs(int runs, const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: thinned_read DB DEVICE RUNS\n");
    return 2;
  }
  const std::string device = argv[2];
  const int runs = std::max(1, std::atoi(argv[3]));
  std::string error;
  auto store = HistoryStore::OpenForReading(argv[1], error);
  if (!store) {
    std::fprintf(stderr, "thinned_read: %s\n", error.c_str());
    return 1;
  }
  const std::int64_t now = std::time(nullptr);
  const auto skip = [](int64_t, const std::string&) { return true; };
  for (const auto& [name, span] :
       {std::pair<const char*, int64_t>{"1h", 3600}, {"1d", 86400}, {"7d", 7 * 86400}}) {
    ThinnedRecords out;
    const double thinned = MedianMs(runs, [&] {
      if (!store->ReadThinned(device, now - span, now + 1, 5000, out, skip, error)) {
        std::fprintf(stderr, "thinned_read: %s\n", error.c_str());
        std::exit(1);
      }
    });
    std::size_t all = 0;
    RecordQuery query;
    query.device = device;
    query.since = now - span;
    query.until = now + 1;
    const double whole = MedianMs(runs, [&] {
      all = 0;
      store->ForEachRecord(
          query, [&](const StoredRecord&) { return ++all, true; }, skip, error);
    });
    std::printf(
        "store, last %-3s  thinned to %4zu of %6zu rows %7.1f ms   every row read %7.1f ms\n", name,
        out.records.size(), all, thinned, whole);
  }
  return 0;
}
