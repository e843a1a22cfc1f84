/*
 * Turns a snapshot of device, line and history figures into Prometheus text and keeps a file of it
 * current from a background thread. Publish leaves the newest snapshot in a single slot under the
 * mutex and wakes Run, which takes it out, has the history figures added, formats it and replaces
 * the file with the lock released. Finish sets the stop flag and joins the thread, and a snapshot
 * still in the slot is written before the thread ends. Formatting goes family by family and loops
 * over the devices inside each, because the text format wants the samples of a family in one
 * group.
 */
#include "metrics.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "file_guard.h"
#include "history.h"

namespace {

// Label values escape backslash, quote and line feed.
std::string Label(const std::string& value) {
  std::string text;
  for (const char c : value) {
    if (c == '\\' || c == '"') text += '\\';
    // A raw line feed would split the sample line in two, so it becomes the two characters
    // backslash and n, and the continue keeps the original out of the text.
    if (c == '\n') {
      text += "\\n";
      continue;
    }
    text += c;
  }
  return text;
}

// Infinity and NaN are spelled as the text format has them, since snprintf would print "inf" or
// "nan". Fifteen significant digits keep decimal values short: 0.1 comes out as 0.1, not as
// 0.10000000000000001.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char text[40];
  std::snprintf(text, sizeof(text), "%.15g", v);
  return text;
}

// Counters take this overload and stay exact; through the double form a count of more than 15
// digits would lose its last ones.
std::string Number(std::uint64_t v) { return std::to_string(v); }

class Text {
 public:
  // Call once per metric, before its samples: HELP and TYPE head the group that the following
  // Sample calls fill.
  void Family(const char* name, const char* type, const std::string& help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }
  // Moves the buffer out, so it is called once, after the last sample.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string PortLabelsText(const std::string& port, const std::string& path) {
  return "port=\"" + Label(port) + "\",path=\"" + Label(path) + "\"";
}

std::string DeviceLabels(const DeviceFigures& d) {
  return "device=\"" + Label(d.name) + "\"," + PortLabelsText(d.port, d.path);
}

// "silence, handshake, ...": the causes in the order of the labels.
std::string CauseList() {
  // Built from the same array that labels the samples, so the help text and the cause labels
  // cannot drift apart.
  std::string list;
  for (const RoundCause cause : kCountedCauses) {
    list += (list.empty() ? "" : ", ") + std::string(CauseName(cause));
  }
  return list;
}

void DeviceCounters(const MetricsSnapshot& s, Text& t) {
  t.Family("qrx_device_rounds_completed_total", "counter",
           "Rounds the device completed. Device series are labelled with the device's name, "
           "its port as the site file or --port spells it, and the port's absolute path.");
  for (const auto& d : s.devices) {
    t.Sample("qrx_device_rounds_completed_total", DeviceLabels(d), Number(d.completed));
  }
  t.Family("qrx_device_rounds_abandoned_total", "counter",
           "Rounds abandoned, by cause: " + CauseList() + ".");
  for (const auto& d : s.devices) {
    // The index ties the two arrays together: abandoned[c] counts the rounds that ended with
    // kCountedCauses[c]. A cause with no rounds still gets its sample, with value 0.
    for (std::size_t c = 0; c < kCountedCauses.size(); ++c) {
      t.Sample("qrx_device_rounds_abandoned_total",
               DeviceLabels(d) + ",cause=\"" + CauseName(kCountedCauses[c]) + "\"",
               Number(d.abandoned[c]));
    }
  }
  t.Family("qrx_device_consecutive_failures", "gauge",
           "Rounds abandoned in a row since the last completed one.");
  for (const auto& d : s.devices) {
    t.Sample("qrx_device_consecutive_failures", DeviceLabels(d), Number(d.consecutive_failures));
  }
}

void DeviceTiming(const MetricsSnapshot& s, Text& t) {
  t.Family("qrx_device_seconds_since_last_round", "gauge",
           "Seconds since the device's last completed round (+Inf: none yet).");
  for (const auto& d : s.devices) {
    // Wall-clock time can be set back between the round and the snapshot, which would make the age
    // negative, so it is held at 0. A device that has never completed a round gets +Inf, so a rule
    // that tests for "older than N seconds" catches it too.
    const double age = d.last_completed ? std::max(0.0, s.now - *d.last_completed)
                                        : std::numeric_limits<double>::infinity();
    t.Sample("qrx_device_seconds_since_last_round", DeviceLabels(d), Number(age));
  }
  t.Family("qrx_device_last_round_timestamp_seconds", "gauge",
           "When the device's last round completed, in seconds since 1970 (0: none yet).");
  for (const auto& d : s.devices) {
    t.Sample("qrx_device_last_round_timestamp_seconds", DeviceLabels(d),
             Number(d.last_completed.value_or(0.0)));
  }
  t.Family("qrx_device_round_seconds_total", "counter", "Time the completed rounds took.");
  for (const auto& d : s.devices) {
    t.Sample("qrx_device_round_seconds_total", DeviceLabels(d), Number(d.round_seconds));
  }
  t.Family("qrx_device_wire_seconds_total", "counter",
           "Time the completed rounds' bytes take on the line at its baud rate.");
  for (const auto& d : s.devices) {
    t.Sample("qrx_device_wire_seconds_total", DeviceLabels(d), Number(d.wire_seconds));
  }
  t.Family("qrx_device_turnaround_seconds", "gauge",
           "Host's time from reading an answer to writing the next frame, by quantile.");
  for (const auto& d : s.devices) {
    const std::string labels = DeviceLabels(d);
    t.Sample("qrx_device_turnaround_seconds", labels + ",quantile=\"0.5\"",
             Number(d.turnaround_median));
    t.Sample("qrx_device_turnaround_seconds", labels + ",quantile=\"0.99\"",
             Number(d.turnaround_p99));
  }
  t.Family("qrx_device_turnaround_frames_total", "counter",
           "Frames the turnaround quantiles are taken over.");
  for (const auto& d : s.devices) {
    t.Sample("qrx_device_turnaround_frames_total", DeviceLabels(d), Number(d.turnaround_frames));
  }
}

void Lines(const MetricsSnapshot& s, Text& t) {
  t.Family("qrx_line_received_bytes_total", "counter",
           "Bytes read from the serial line, labelled with its port as its first device spells "
           "it and the port's absolute path.");
  for (const auto& l : s.lines) {
    t.Sample("qrx_line_received_bytes_total", PortLabelsText(l.port, l.path), Number(l.bytes_in));
  }
  t.Family("qrx_line_sent_bytes_total", "counter",
           "Bytes written to the serial line, labelled as the bytes read.");
  for (const auto& l : s.lines) {
    t.Sample("qrx_line_sent_bytes_total", PortLabelsText(l.port, l.path), Number(l.bytes_out));
  }
}

void History(const MetricsSnapshot& s, Text& t) {
  // A figure that is not known leaves out its whole family, header included, instead of showing a
  // 0 that would read as an empty database.
  if (s.history_rows) {
    t.Family("qrx_history_rows", "gauge", "Rows in the history database.");
    t.Sample("qrx_history_rows", "", Number(*s.history_rows));
  }
  if (s.history_bytes) {
    t.Family("qrx_history_database_bytes", "gauge",
             "Size of the history database and its write-ahead log.");
    t.Sample("qrx_history_database_bytes", "", Number(*s.history_bytes));
  }
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Read once, on the writer's thread: the loop never waits for the count. Without a count
// the file leaves the figure out.
std::optional<std::uint64_t> CountRows(const std::string& path) {
  std::uint64_t rows = 0;
  std::string ignored;
  if (!HistoryStore::CountRecords(path, rows, ignored)) return std::nullopt;
  return rows;
}

}  // namespace

PortLabels LabelsOfPort(const std::string& written, const std::string& resolved) {
  namespace fs = std::filesystem;
  PortLabels labels{written, resolved};
  // An empty path stays empty; made absolute, it could come out as the working directory.
  if (resolved.empty()) return labels;
  // realpath follows symbolic links and succeeds only for a path that exists. With a null second
  // argument it allocates the result, which has to be released with free.
  if (char* real = realpath(resolved.c_str(), nullptr)) {
    labels.path = real;
    std::free(real);
    return labels;
  }
  std::error_code error;
  // The port does not exist now, so the path is only made absolute and tidied as text:
  // "/a/b/../tty" becomes "/a/tty" without looking at the disk. If even that fails, the label
  // keeps the resolved spelling.
  const fs::path absolute = fs::absolute(resolved, error);
  if (!error) labels.path = absolute.lexically_normal().string();
  return labels;
}

std::string FormatMetrics(const MetricsSnapshot& snapshot) {
  Text text;
  DeviceCounters(snapshot, text);
  DeviceTiming(snapshot, text);
  Lines(snapshot, text);
  History(snapshot, text);
  return text.Take();
}

// The thread starts running Run inside this initializer list. That works because thread_ is the
// last member declared, so the mutex, the condition variable, the slot and the flags are already
// constructed when Run touches them; a member declared after it would not be.
MetricsWriter::MetricsWriter(std::string path, std::string history_path)
    : path_(std::move(path)), history_path_(std::move(history_path)), thread_([this] { Run(); }) {}

MetricsWriter::~MetricsWriter() { Finish(); }

void MetricsWriter::Finish() {
  {
    // The flag is set under the mutex so that the change cannot fall between Run's check of its
    // condition and its going to sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The joinable check lets Finish be called by hand and again by the destructor.
  if (thread_.joinable()) thread_.join();
}

void MetricsWriter::Publish(const MetricsSnapshot& snapshot, std::uint64_t committed,
                            std::uint64_t deleted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Overwrites a snapshot the thread has not taken yet. The two history counts are replaced in
    // the same locked step, so they belong to the snapshot they are written with.
    pending_ = snapshot;
    committed_ = committed;
    deleted_ = deleted;
    has_pending_ = true;
  }
  wake_.notify_one();
}

std::string MetricsWriter::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void MetricsWriter::Run() {
  MetricsSnapshot snapshot;
  for (;;) {
    std::uint64_t committed = 0, deleted = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return has_pending_ || stopping_; });
      // Tests the slot, not the stop flag: when both are set the last snapshot is still written,
      // and the next pass finds the slot empty and returns.
      if (!has_pending_) return;
      // Swapping keeps the locked section short, as no vectors are copied. The old snapshot left
      // in the slot is not read again, since has_pending_ is cleared and the next Publish
      // overwrites it whole.
      std::swap(snapshot, pending_);
      committed = committed_;
      deleted = deleted_;
      has_pending_ = false;
    }
    // Runs without the lock, so a slow disk delays this thread and not a caller of Publish.
    Write(snapshot, committed, deleted);
  }
}

void MetricsWriter::Write(MetricsSnapshot& snapshot, std::uint64_t committed,
                          std::uint64_t deleted) {
  if (!history_path_.empty()) {
    // A count that failed is tried again at the next write; once one succeeds it is kept and the
    // rows are not counted again.
    if (!rows_at_start_) rows_at_start_ = CountRows(history_path_);
    // The rows this host added and retention removed since the count.
    if (rows_at_start_ && *rows_at_start_ + committed >= deleted) {
      snapshot.history_rows = *rows_at_start_ + committed - deleted;
    }
    const auto db = FileSize(history_path_);
    // Without a "-wal" file the log counts as 0 bytes, but without the database file itself the
    // size is left out.
    if (db) snapshot.history_bytes = *db + FileSize(history_path_ + "-wal").value_or(0);
  }
  std::string text = FormatMetrics(snapshot);
  std::string why;
  const bool written = ReplaceFile(path_, text, why);
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(text);
  // Keeps the first failure only; later snapshots are still tried.
  if (!written && error_.empty()) error_ = "metrics file " + path_ + ": " + why;
}

std::string MetricsWriter::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}
