// Writes records lines as the history writer does, to a records file (default a temporary
// file, removed at the end),
// and prints the heap allocations per line. Under callgrind, the instructions per line are
// the difference of two runs' totals over the difference of their lines:
//   valgrind --tool=callgrind build/bench/records_line_bench 0
//   valgrind --tool=callgrind build/bench/records_line_bench 10000
// Usage: records_line_bench [LINES [PATH]]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "history_writer.h"
#include "record_format.h"
#include "records_log.h"

namespace {

// A record of the size the driver publishes, with decoded values beside it.
QueuedRecord SampleRecord() {
  QueuedRecord r;
  r.time = "2026-12-18T14:45:01+01:00";
  r.data_id = 300;
  r.record_id = 5112;
  r.bytes.resize(187);
  for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<unsigned char>(i * 7);
  r.device = "boiler hall 2";
  r.values_json = R"({"supply":30.1,"return":24.5,"pump":1,"fault":0})";
  return r;
}

// One line, built and written as the history writer builds it.
void WriteOne(RecordsLog& log, const QueuedRecord& r) {
  RecordLineFields line;
  line.time = r.time;
  line.data_id = r.data_id;
  line.record_id = r.record_id;
  line.bytes = r.bytes.data();
  line.size = r.bytes.size();
  line.device = r.device;
  line.values_json = r.values_json;
  log.WriteRecord(line);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  std::string path = argc > 2 ? argv[2] : "";
  const bool temporary = path.empty();
  if (temporary) {
    char name[] = "/tmp/records-line-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return 1;
    ::close(fd);
    path = name;
  }
  RecordsLog log;
  std::string error;
  if (!log.Open(path, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const QueuedRecord record = SampleRecord();
  WriteOne(log, record);  // the first line may set up what later lines reuse
  const std::size_t before = bench::Allocations();
  {
    bench::CountAllocations counting;
    for (long i = 0; i < lines; ++i) WriteOne(log, record);
  }
  const std::size_t allocations = bench::Allocations() - before;
  std::printf("%ld lines, %zu allocations (%.2f a line)%s\n", lines, allocations,
              lines > 0 ? static_cast<double>(allocations) / static_cast<double>(lines) : 0.0,
              log.Failed() ? ", the log failed" : "");
  if (temporary) ::unlink(path.c_str());
  return log.Failed() ? 1 : 0;
}
