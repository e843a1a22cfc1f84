// The records file: whole lines or none, a newline where an earlier run left a line
// unfinished, and a failure that names the path and the reason.

#include "records_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "forked_child.h"
#include "record_format.h"
#include "temp_dir.h"

namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RecordsLog, AFileLeftWithoutAFinalNewlineGetsOneBeforeTheFirstNewLine) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "{\"a\":1}\n{\"a\":2}\n"},
      {"{\"x\":0}\n", "{\"x\":0}\n{\"a\":1}\n{\"a\":2}\n"},
      {"{\"x\":0}\n{\"half", "{\"x\":0}\n{\"half\n{\"a\":1}\n{\"a\":2}\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("records.jsonl");
    Write(path, c.before);
    RecordsLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, error)) << error;
    EXPECT_TRUE(log.WriteLine("{\"a\":1}"));
    EXPECT_TRUE(log.WriteLine("{\"a\":2}"));
    EXPECT_EQ(Contents(path), c.after) << "before: " << c.before;
  }
}

// Records and other lines share the file: each whole, each on its own line, a record's
// line as the records file has it (members by name, "values" last).
TEST(RecordsLog, ARecordsLineTakesItsPlaceBetweenOtherLines) {
  TempDir dir;
  const std::string path = dir.File("records.jsonl");
  Write(path, "{\"half");
  RecordsLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, error)) << error;
  const unsigned char bytes[] = {0x2c, 0x01};
  RecordLineFields fields;
  fields.time = "2026-12-18T14:45:01+01:00";
  fields.data_id = 300;
  fields.record_id = 5112;
  fields.bytes = bytes;
  fields.size = sizeof bytes;
  fields.device = "hall \"north\"";
  fields.values_json = R"({"supply":30.1})";
  EXPECT_TRUE(log.WriteRecord(fields));
  EXPECT_TRUE(log.WriteLine(R"({"control":320})"));
  fields.device = "";
  fields.not_stored = "disk full";
  fields.values_json = "";
  EXPECT_TRUE(log.WriteRecord(fields));
  EXPECT_EQ(Contents(path),
            "{\"half\n"
            R"({"data_id":300,"device":"hall \"north\"","hex":"2c01","record_id":5112,)"
            R"("time":"2026-12-18T14:45:01+01:00","values":{"supply":30.1}})"
            "\n"
            R"({"control":320})"
            "\n"
            R"({"data_id":300,"hex":"2c01","not_stored":"disk full","record_id":5112,)"
            R"("stored":false,"time":"2026-12-18T14:45:01+01:00"})"
            "\n");
}

// In a child process limited to `limit` bytes per file (as a full disk would stop it),
// writes lines until one fails and reports the error; returns the lines written.
int WriteUntilTheLimit(const std::string& path, rlim_t limit, std::string& error) {
  const std::string out = TextFromChild([&] {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    RecordsLog log;
    std::string e;
    int written = 0;
    if (log.Open(path, e)) {
      while (written < 1000 && log.WriteLine("{\"record\":" + std::to_string(written) + "}")) {
        ++written;
      }
      e = log.LastError();
      if (log.WriteLine("{\"after\":1}")) e += " (and a later line was taken)";
    }
    return std::to_string(written) + " " + e;
  });
  const auto space = out.find(' ');
  error = space == std::string::npos ? out : out.substr(space + 1);
  return std::atoi(out.c_str());
}

TEST(RecordsLog, ALineCutShortByAFullDiskIsCutBackToTheLastCompleteLine) {
  TempDir dir;
  const std::string path = dir.File("records.jsonl");
  Write(path, "{\"x\":0}\n");
  std::string error;
  const int written = WriteUntilTheLimit(path, 100, error);
  const std::string contents = Contents(path);
  EXPECT_GT(written, 3);
  EXPECT_EQ(contents.back(), '\n') << contents;
  std::string expected = "{\"x\":0}\n";
  for (int i = 0; i < written; ++i) expected += "{\"record\":" + std::to_string(i) + "}\n";
  EXPECT_EQ(contents, expected);
  EXPECT_LT(contents.size(), 100u);
  EXPECT_NE(error.find("records file " + path + ": cannot write: File too large"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("the line cut short was removed"), std::string::npos) << error;
  EXPECT_EQ(error.find("a later line was taken"), std::string::npos) << error;
}

TEST(RecordsLog, AFileThatCannotTakeALineIsNamedWithTheReason) {
  std::string error;
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that goes away.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  RecordsLog gone;
  ASSERT_TRUE(gone.Open(fifo, error)) << error;
  EXPECT_TRUE(gone.WriteLine("{}"));
  close(reader);
  const auto old_pipe = signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(gone.WriteLine("{}"));
  signal(SIGPIPE, old_pipe);
  EXPECT_EQ(gone.LastError(), "records file " + fifo + ": cannot write: Broken pipe");
  EXPECT_FALSE(gone.WriteRecord(RecordLineFields{})) << "no line is taken after a failure";

  EXPECT_FALSE(RecordsLog().Open(dir.Path(), error));
  EXPECT_EQ(error, "records file " + dir.Path() + ": it is a directory, not a regular file");
  // A device is never appended to: /dev/full would take nothing, a disk would be damaged.
  EXPECT_FALSE(RecordsLog().Open("/dev/full", error));
  EXPECT_EQ(error, "records file /dev/full: it is a character device, not a regular file");
}

}  // namespace
