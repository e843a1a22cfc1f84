// --metrics PATH: the host's figures in Prometheus text format, for node_exporter's
// textfile collector. The loop counts what each round did (an observer); after every
// round it hands a snapshot of the figures to a writer thread, which formats it, writes
// PATH.tmp and renames it over PATH (ReplaceFile: only a regular file or nothing is
// replaced), so a reader never sees half a file and a slow disk never holds the loop up
// (a newer snapshot replaces one not written yet).
//
// The names are an interface (monitoring rules rely on them); the README's table lists
// them and tests/e2e/metrics_test.cpp reads them through node_exporter.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop_observer.h"

/// The causes an abandoned round is counted under, in the order of the metric's labels.
constexpr std::array<RoundCause, 5> kCountedCauses = {
    RoundCause::kSilence, RoundCause::kHandshakeRefused, RoundCause::kAnswerRefused,
    RoundCause::kOverflow, RoundCause::kPortGone};

/// How a device's port is named in its labels: `port` as the site file or command line
/// spells it ("lineA", "/dev/ttyUSB0"), `path` the absolute path it resolved to.
struct PortLabels {
  std::string port;
  std::string path;
};

/// The labels of a port spelt `written` that resolves (from the site file's folder) to
/// `resolved`: the path is the real path when there is one, else the absolute spelling,
/// so that a port not plugged in yet still has one. Reads the file system.
PortLabels LabelsOfPort(const std::string& written, const std::string& resolved);

struct DeviceFigures {
  std::string name;
  std::string port;
  std::string path;
  std::uint64_t completed = 0;
  std::array<std::uint64_t, kCountedCauses.size()> abandoned{};
  std::uint64_t consecutive_failures = 0;
  std::optional<double> last_completed;              ///< wall-clock seconds since the epoch
  double round_seconds = 0, wire_seconds = 0;        ///< sums over completed rounds
  double turnaround_median = 0, turnaround_p99 = 0;  ///< seconds
  std::uint64_t turnaround_frames = 0;
};

struct LineFigures {
  std::string port;
  std::string path;
  std::uint64_t bytes_in = 0, bytes_out = 0;
};

struct MetricsSnapshot {
  std::vector<DeviceFigures> devices;
  std::vector<LineFigures> lines;
  double now = 0;  ///< wall-clock seconds since the epoch, when taken
  std::optional<std::uint64_t> history_rows;
  std::optional<std::uint64_t> history_bytes;
};

/// The snapshot in Prometheus text format (version 0.0.4).
std::string FormatMetrics(const MetricsSnapshot& snapshot);

/// Writes snapshots to `path` on a thread of its own: write PATH.tmp, then rename.
class MetricsWriter {
 public:
  /// `history_path`: the history database whose rows and size are added; empty: none.
  MetricsWriter(std::string path, std::string history_path);
  ~MetricsWriter();  // writes the last snapshot handed over, then ends the thread
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  /// Hands a snapshot over; returns at once. `committed` and `deleted` are the history
  /// rows this host committed and retention deleted so far.
  void Publish(const MetricsSnapshot& snapshot, std::uint64_t committed, std::uint64_t deleted);
  /// Writes the last snapshot handed over and ends the thread; Publish does nothing after.
  void Finish();
  /// The first error writing the file, for the closing report; empty when none.
  std::string Error() const;
  /// The text last written to the file (as it stands there); empty before the first.
  std::string Text() const;

 private:
  void Run();
  void Write(MetricsSnapshot& snapshot, std::uint64_t committed, std::uint64_t deleted);

  std::string path_, history_path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  MetricsSnapshot pending_;
  std::uint64_t committed_ = 0, deleted_ = 0;
  bool has_pending_ = false, stopping_ = false;
  std::optional<std::uint64_t> rows_at_start_;  // writer thread only
  std::string error_;
  std::string text_;  ///< the last text written
  std::thread thread_;
};
