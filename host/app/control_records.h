// A records-file line for every control that ends, as it ends: the records file holds
// the controls beside the records, in the order the loop saw them.
#pragma once

#include <functional>
#include <string>

#include "loop_observer.h"
#include "records_log.h"

class ControlRecords : public LoopObserver {
 public:
  using Reporter = std::function<void(const std::string&)>;
  /// `records` outlives the observer; `report` is told when a line cannot be written.
  ControlRecords(RecordLines& records, Reporter report);
  void OnControlEnd(const ControlEnd& end) override;

 private:
  RecordLines& records_;
  Reporter report_;
};
