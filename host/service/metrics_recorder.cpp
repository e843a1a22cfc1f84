/*
 * Gathers per-device and per-line figures on the poll loop's thread and hands a copy to the
 * metrics writer as rounds end. The one snapshot kept between rounds has two sources: Refresh
 * overwrites what the scheduler already counts, while OnRoundEnd alone maintains the abandoned
 * counts, the failure streak and the time of the last completed round.
 */
#include "metrics_recorder.h"

namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

MetricsRecorder::MetricsRecorder(const PollLoop& loop, MetricsWriter& writer,
                                 const WriterWatch* watch, std::vector<PortLabels> ports)
    : loop_(loop), writer_(writer), watch_(watch), ports_(std::move(ports)) {}

PortLabels MetricsRecorder::LabelsOf(std::size_t device) const {
  if (device < ports_.size()) return ports_[device];
  const std::string& path = loop_.LinePath(loop_.Schedule().LineOf(device));
  return PortLabels{path, path};
}

void MetricsRecorder::OnRoundEnd(const RoundEnd& end) {
  const double now = WallSeconds();
  // Refreshing first sizes the device list, without which the index check below would reject the
  // first round.
  Refresh(now);
  if (end.device_index >= snapshot_.devices.size()) return;
  DeviceFigures& d = snapshot_.devices[end.device_index];
  if (end.completed()) {
    d.consecutive_failures = 0;
    d.last_completed = now;
  } else {
    for (std::size_t c = 0; c < kCountedCauses.size(); ++c) {
      // A cause outside kCountedCauses matches nothing and leaves both the counts and the failure
      // streak as they were.
      if (kCountedCauses[c] == end.cause) {
        ++d.abandoned[c];
        ++d.consecutive_failures;
      }
    }
  }
  Publish();
}

void MetricsRecorder::Publish() {
  Refresh(WallSeconds());
  writer_.Publish(snapshot_, watch_ != nullptr ? watch_->Committed() : 0,
                  watch_ != nullptr ? watch_->RetentionDeleted() : 0);
}

// The scheduler's own figures (rounds, times, turnaround, bytes), as they are now.
void MetricsRecorder::Refresh(double now) {
  const Scheduler& s = loop_.Schedule();
  snapshot_.now = now;
  // Resizing keeps existing elements, so the figures that OnRoundEnd maintains survive each
  // refresh.
  snapshot_.devices.resize(s.DeviceCount());
  for (std::size_t i = 0; i < s.DeviceCount(); ++i) {
    DeviceFigures& d = snapshot_.devices[i];
    const DeviceStats& stats = s.Stats(i);
    const TurnaroundStats& turnaround = s.Turnaround(i);
    d.name = stats.name;
    PortLabels labels = LabelsOf(i);
    d.port = std::move(labels.port);
    d.path = std::move(labels.path);
    d.completed = stats.completed;
    d.round_seconds = stats.round_seconds;
    d.wire_seconds = stats.wire_seconds;
    d.turnaround_frames = turnaround.Count();
    // Microseconds to seconds: 250 becomes 0.00025.
    d.turnaround_median = turnaround.QuantileMicros(0.5) / 1e6;
    d.turnaround_p99 = turnaround.QuantileMicros(0.99) / 1e6;
  }
  snapshot_.lines.resize(s.LineCount());
  // A line is labelled as its first device names it.
  for (std::size_t i = s.DeviceCount(); i-- > 0;) {
    PortLabels labels = LabelsOf(i);
    snapshot_.lines[s.LineOf(i)].port = std::move(labels.port);
    snapshot_.lines[s.LineOf(i)].path = std::move(labels.path);
  }
  for (std::size_t i = 0; i < s.LineCount(); ++i) {
    snapshot_.lines[i].bytes_in = s.BytesIn(i);
    snapshot_.lines[i].bytes_out = s.BytesOut(i);
  }
}
