// The --metrics file's text, against a literal: the names and labels are an interface
// that monitoring rules rely on.

#include "metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "history.h"
#include "temp_dir.h"

namespace {

// Compares the metrics text with a full literal, checks how a port's labels are derived, and runs
// the writer that puts snapshots into a file. Sample supplies one snapshot with a busy device and
// a device that never completed a round, and the writer tests alter copies of it. A writer is
// given snapshots through Publish, with the rows added and deleted since, and writes on a thread
// of its own. The file and Error are therefore read after Finish, except where a test polls the
// file.
MetricsSnapshot Sample() {
  MetricsSnapshot s;
  DeviceFigures boiler;
  boiler.name = "boiler";
  boiler.port = "/dev/ttyS1";
  boiler.path = "/dev/ttyS1";
  boiler.completed = 12;
  // In the order silence, handshake, checksum, overflow, port. The five values differ, so two
  // swapped causes would show in the text.
  boiler.abandoned = {1, 2, 3, 4, 5};
  // With now at 1002.5 this gives 2.5 seconds since the last round.
  boiler.last_completed = 1000.0;
  boiler.round_seconds = 12.5;
  boiler.wire_seconds = 11.9;
  // Comes out as 3.1e-05: small values are written with an exponent, which the text format allows.
  boiler.turnaround_median = 0.000031;
  boiler.turnaround_p99 = 0.0001;
  boiler.turnaround_frames = 360;
  DeviceFigures pump;
  pump.name = "pu\"mp\\";   // a label value is escaped
  pump.port = "a\\b\n\"c";  // backslash, line feed and quote escaped in port and path
  pump.path = "/srv/site/a\\b\n\"c";
  // The other figures keep their defaults, which shows what a device without a completed round
  // reports: zero counters, a timestamp of 0 and +Inf seconds since the last one.
  pump.consecutive_failures = 7;
  s.devices = {boiler, pump};
  // The spelling, the absolute path, the bytes received, then the bytes sent.
  s.lines = {{"lineA", "/srv/site/lineA", 11424, 5100}};
  s.now = 1002.5;
  s.history_rows = 12;
  s.history_bytes = 409600;
  return s;
}

TEST(Metrics, AreWrittenInPrometheusTextFormatUnderTheirDocumentedNames) {
  const std::string b = R"(device="boiler",port="/dev/ttyS1",path="/dev/ttyS1")";
  // A raw string, so the backslashes are the ones in the output. The line feed in the port appears
  // as a backslash and an n, which keeps each sample on one line.
  const std::string p = R"(device="pu\"mp\\",port="a\\b\n\"c",path="/srv/site/a\\b\n\"c")";
  const std::string expected =
      "# HELP qrx_device_rounds_completed_total Rounds the device completed. Device series are "
      "labelled with the device's name, its port as the site file or --port spells it, and the "
      "port's absolute path.\n"
      "# TYPE qrx_device_rounds_completed_total counter\n"
      "qrx_device_rounds_completed_total{" +
      b +
      "} 12\n"
      "qrx_device_rounds_completed_total{" +
      p +
      "} 0\n"
      "# HELP qrx_device_rounds_abandoned_total Rounds abandoned, by cause: silence, handshake, "
      "checksum, overflow, port.\n"
      "# TYPE qrx_device_rounds_abandoned_total counter\n"
      "qrx_device_rounds_abandoned_total{" +
      b +
      ",cause=\"silence\"} 1\n"
      "qrx_device_rounds_abandoned_total{" +
      b +
      ",cause=\"handshake\"} 2\n"
      "qrx_device_rounds_abandoned_total{" +
      b +
      ",cause=\"checksum\"} 3\n"
      "qrx_device_rounds_abandoned_total{" +
      b +
      ",cause=\"overflow\"} 4\n"
      "qrx_device_rounds_abandoned_total{" +
      b +
      ",cause=\"port\"} 5\n"
      "qrx_device_rounds_abandoned_total{" +
      p +
      ",cause=\"silence\"} 0\n"
      "qrx_device_rounds_abandoned_total{" +
      p +
      ",cause=\"handshake\"} 0\n"
      "qrx_device_rounds_abandoned_total{" +
      p +
      ",cause=\"checksum\"} 0\n"
      "qrx_device_rounds_abandoned_total{" +
      p +
      ",cause=\"overflow\"} 0\n"
      "qrx_device_rounds_abandoned_total{" +
      p +
      ",cause=\"port\"} 0\n"
      "# HELP qrx_device_consecutive_failures Rounds abandoned in a row since the last "
      "completed one.\n"
      "# TYPE qrx_device_consecutive_failures gauge\n"
      "qrx_device_consecutive_failures{" +
      b +
      "} 0\n"
      "qrx_device_consecutive_failures{" +
      p +
      "} 7\n"
      "# HELP qrx_device_seconds_since_last_round Seconds since the device's last completed "
      "round (+Inf: none yet).\n"
      "# TYPE qrx_device_seconds_since_last_round gauge\n"
      "qrx_device_seconds_since_last_round{" +
      b +
      "} 2.5\n"
      "qrx_device_seconds_since_last_round{" +
      p +
      "} +Inf\n"
      "# HELP qrx_device_last_round_timestamp_seconds When the device's last round completed, "
      "in seconds since 1970 (0: none yet).\n"
      "# TYPE qrx_device_last_round_timestamp_seconds gauge\n"
      "qrx_device_last_round_timestamp_seconds{" +
      b +
      "} 1000\n"
      "qrx_device_last_round_timestamp_seconds{" +
      p +
      "} 0\n"
      "# HELP qrx_device_round_seconds_total Time the completed rounds took.\n"
      "# TYPE qrx_device_round_seconds_total counter\n"
      "qrx_device_round_seconds_total{" +
      b +
      "} 12.5\n"
      "qrx_device_round_seconds_total{" +
      p +
      "} 0\n"
      "# HELP qrx_device_wire_seconds_total Time the completed rounds' bytes take on the line "
      "at its baud rate.\n"
      "# TYPE qrx_device_wire_seconds_total counter\n"
      "qrx_device_wire_seconds_total{" +
      b +
      "} 11.9\n"
      "qrx_device_wire_seconds_total{" +
      p +
      "} 0\n"
      "# HELP qrx_device_turnaround_seconds Host's time from reading an answer to writing the "
      "next frame, by quantile.\n"
      "# TYPE qrx_device_turnaround_seconds gauge\n"
      "qrx_device_turnaround_seconds{" +
      b +
      ",quantile=\"0.5\"} 3.1e-05\n"
      "qrx_device_turnaround_seconds{" +
      b +
      ",quantile=\"0.99\"} 0.0001\n"
      "qrx_device_turnaround_seconds{" +
      p +
      ",quantile=\"0.5\"} 0\n"
      "qrx_device_turnaround_seconds{" +
      p +
      ",quantile=\"0.99\"} 0\n"
      "# HELP qrx_device_turnaround_frames_total Frames the turnaround quantiles are taken "
      "over.\n"
      "# TYPE qrx_device_turnaround_frames_total counter\n"
      "qrx_device_turnaround_frames_total{" +
      b +
      "} 360\n"
      "qrx_device_turnaround_frames_total{" +
      p +
      "} 0\n"
      "# HELP qrx_line_received_bytes_total Bytes read from the serial line, labelled with its "
      "port as its first device spells it and the port's absolute path.\n"
      "# TYPE qrx_line_received_bytes_total counter\n"
      "qrx_line_received_bytes_total{port=\"lineA\",path=\"/srv/site/lineA\"} 11424\n"
      "# HELP qrx_line_sent_bytes_total Bytes written to the serial line, labelled as the bytes "
      "read.\n"
      "# TYPE qrx_line_sent_bytes_total counter\n"
      "qrx_line_sent_bytes_total{port=\"lineA\",path=\"/srv/site/lineA\"} 5100\n"
      "# HELP qrx_history_rows Rows in the history database.\n"
      "# TYPE qrx_history_rows gauge\n"
      "qrx_history_rows 12\n"
      "# HELP qrx_history_database_bytes Size of the history database and its write-ahead "
      "log.\n"
      "# TYPE qrx_history_database_bytes gauge\n"
      "qrx_history_database_bytes 409600\n";
  // The whole text is compared, so the order of the metrics, their HELP and TYPE lines and the
  // final line feed are fixed too. A new or renamed metric needs the literal changed with it.
  EXPECT_EQ(FormatMetrics(Sample()), expected);
}

// A port's labels: as the site file spells it, and where it leads, real when it is there,
// else spelt absolute. Each case: the spelling, the resolved path ("@" the test's folder,
// which is where the site file is), and the path label.
TEST(MetricsPortLabels, KeepTheSpellingAndNameWhereThePortLeads) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // The temporary folder may itself be reached through a link. The path label is the real path, so
  // the expected text has to start from the real folder.
  const std::string here = std::filesystem::canonical(dir.Path()).string();
  // A link to a device that is always there stands in for a port, so the label can be seen to
  // follow the link.
  ASSERT_EQ(symlink("/dev/null", dir.File("lineA").c_str()), 0);
  // Has to exist, or "sub/../lineA" could not be resolved through the file system.
  std::filesystem::create_directory(dir.File("sub"));
  // Puts the real folder in place of the first "@" and returns a text without one unchanged.
  const auto expand = [&](std::string text) {
    const auto at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, here);
  };
  // lineA exists, so each of its spellings ends at /dev/null. lineB does not, so its path is only
  // tidied as text: "@/sub/./lineB" loses its "./" part. An empty port stays empty instead of
  // becoming the current folder.
  const struct {
    const char* written;
    const char* resolved;
    const char* path;
  } cases[] = {
      {"/dev/null", "/dev/null", "/dev/null"},
      {"lineA", "@/lineA", "/dev/null"},
      {"./lineA", "@/./lineA", "/dev/null"},
      {"sub/../lineA", "@/sub/../lineA", "/dev/null"},
      {"lineB", "@/lineB", "@/lineB"},
      {"sub/./lineB", "@/sub/./lineB", "@/sub/lineB"},
      {"/dev/ttyUSB9", "/dev/ttyUSB9", "/dev/ttyUSB9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const PortLabels labels = LabelsOfPort(c.written, expand(c.resolved));
    EXPECT_EQ(labels.port, c.written);
    EXPECT_EQ(labels.path, expand(c.path)) << c.written;
  }
  // A spelling relative to where the host runs (a site file named as "site.json").
  const std::string cwd = std::filesystem::current_path().string();
  // The path label comes from the second argument alone, here made absolute from the current
  // folder. The first only supplies the port label.
  EXPECT_EQ(LabelsOfPort("lineC", "./no-such-lineC").path, cwd + "/no-such-lineC");
}

TEST(MetricsWriter, ReplacesTheFileWithTheLastSnapshotHandedOver) {
  TempDir dir;
  const std::string path = dir.File("qrxhost.prom");
  {
    MetricsWriter writer(path, "");
    MetricsSnapshot s = Sample();
    // Snapshots arrive faster than they need to be written. The test does not ask for each of them
    // to reach the file, only that the last one, with 50, is there after Finish.
    for (std::uint64_t n = 1; n <= 50; ++n) {
      s.devices[0].completed = n;
      writer.Publish(s, 0, 0);
    }
    writer.Finish();
    EXPECT_EQ(writer.Error(), "");
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("qrx_device_rounds_completed_total{device=\"boiler\",port=\"/dev/"
                            "ttyS1\",path=\"/dev/ttyS1\"} 50\n"),
            std::string::npos)
      << text.str();
  // The text goes to a file beside the target that is then renamed over it, so a reader never
  // meets a half-written file.
  std::ifstream temporary(path + ".tmp");
  EXPECT_FALSE(temporary.good()) << "renamed, not left beside";
  // The parent folder does not exist. The failure does not stop the caller: it is kept as text for
  // Error, with the path in front.
  MetricsWriter unwritable(dir.File("no/such/dir/m.prom"), "");
  unwritable.Publish(Sample(), 0, 0);
  unwritable.Finish();
  EXPECT_NE(unwritable.Error().find("no/such/dir/m.prom: cannot write: No such file"),
            std::string::npos)
      << unwritable.Error();
}

// The history's rows are counted once, by the writer's thread; from then on the figure
// follows what the host says it committed and retention deleted.
TEST(MetricsWriter, CountsTheHistoryRowsOnceThenFollowsWhatTheHostAddsAndDeletes) {
  TempDir dir;
  const std::string path = dir.File("qrxhost.prom");
  const std::string history_path = dir.File("history.db");
  std::string error;
  auto history = HistoryStore::Open(history_path, error);
  ASSERT_TRUE(history) << error;
  const unsigned char bytes[] = {1, 2};
  // A failed ASSERT_TRUE leaves only this lambda, not the test, which then fails at the row counts
  // below.
  const auto append = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(history->Append("2026-12-18T14:45:01", 1797601501, 300, 5112, bytes, 2, error))
          << error;
    }
  };
  append(3);
  // Reads the file anew on each call. While the file is not there yet this gives an empty text, so
  // the polling loop can call it from the start.
  const auto contents = [&] {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  MetricsSnapshot s = Sample();
  // With no figure in the snapshot, the row count in the file can only come from the writer.
  s.history_rows.reset();
  MetricsWriter writer(path, history_path);
  writer.Publish(s, 0, 0);
  // The count happens on the writer's thread, so the test polls for it. Calling Finish here would
  // end the writer before the second half, and the limit of 20 seconds keeps a missing count from
  // hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (contents().find("qrx_history_rows 3\n") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(contents().find("qrx_history_rows 3\n"), std::string::npos) << contents();
  // These rows must come after the first count has been seen in the file. Added earlier, they
  // could be counted there and then added again by the next Publish.
  append(2);  // as the host's writer would, before it says so
  // Two added and one deleted give 3 + 2 - 1 = 4. Nothing is really deleted, so the database holds
  // 5 rows, and a writer that counted again would write 5.
  writer.Publish(s, 2, 1);
  writer.Finish();
  EXPECT_NE(contents().find("qrx_history_rows 4\n"), std::string::npos) << contents();
  EXPECT_EQ(writer.Error(), "");
}

TEST(MetricsWriter, LeavesTheHistoryRowsOutWhenTheyCannotBeCounted) {
  TempDir dir;
  MetricsSnapshot s = Sample();
  s.history_rows.reset();
  MetricsWriter writer(dir.File("qrxhost.prom"), dir.File("missing.db"));
  // The changes of 2 and 1 have no count to start from. The figure is left out, since 2 - 1 = 1
  // would look like a real number of rows.
  writer.Publish(s, 2, 1);
  writer.Finish();
  std::ifstream file(dir.File("qrxhost.prom"));
  std::stringstream text;
  text << file.rdbuf();
  // The rest of the metrics must still be written: a missing database costs only its own line.
  EXPECT_NE(text.str().find("qrx_device_rounds_completed_total"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("qrx_history_rows"), std::string::npos) << text.str();
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db"))) << "the count never makes a file";
}

}  // namespace
