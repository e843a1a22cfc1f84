// What the --metrics file counts, gathered on the loop's thread: an observer of the poll
// loop that keeps each device's figures and hands a snapshot to the MetricsWriter after
// every round.
#pragma once

#include "history_writer.h"
#include "metrics.h"
#include "poll_loop.h"

class MetricsRecorder : public LoopObserver {
 public:
  /// `watch` (may be null) gives the history rows committed and deleted; `ports` the port
  /// labels of each device, in the order the loop took them (a device without: the
  /// loop's path of its line as both).
  MetricsRecorder(const PollLoop& loop, MetricsWriter& writer, const WriterWatch* watch,
                  std::vector<PortLabels> ports = {});
  void OnRoundEnd(const RoundEnd& end) override;
  /// Hands the figures as they are now to the writer.
  void Publish();

 private:
  void Refresh(double now);
  PortLabels LabelsOf(std::size_t device) const;

  const PollLoop& loop_;
  MetricsWriter& writer_;
  const WriterWatch* watch_;
  std::vector<PortLabels> ports_;
  MetricsSnapshot snapshot_;
};
