// A records line written through the log allocates nothing once its buffer has grown to
// a line's size. Counts every malloc of the process, so it is built without sanitizers.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "record_format.h"
#include "records_log.h"
#include "temp_dir.h"

namespace {

TEST(RecordsLine, AllocatesNothingOnceTheLogsBufferIsWarm) {
  TempDir dir;
  RecordsLog log;
  std::string error;
  ASSERT_TRUE(log.Open(dir.File("records.jsonl"), error)) << error;
  std::vector<unsigned char> bytes(187);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  const std::string time = "2026-12-18T14:45:01+01:00";
  const std::string device =
      "K\xc3\xbc"
      "che \"2\"\x01";
  const std::string values = R"({"supply":30.1,"return":24.5,"pump":1})";
  RecordLineFields fields;
  fields.time = time;
  fields.data_id = 300;
  fields.record_id = 5112;
  fields.bytes = bytes.data();
  fields.size = bytes.size();
  fields.device = device;
  fields.values_json = values;
  ASSERT_TRUE(log.WriteRecord(fields));

  allocation_counter::Start();
  bool written = true;
  for (int i = 0; i < 100; ++i) {
    bytes[0] = static_cast<unsigned char>(i);
    written = log.WriteRecord(fields) && written;
  }
  const std::size_t allocations = allocation_counter::Stop();
  EXPECT_TRUE(written) << log.LastError();
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
