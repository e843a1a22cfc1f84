/*
 * Turns each ended control into one JSON line, stamped with the local time of the call, and tells
 * the reporter when the line cannot be written.
 */
#include "control_records.h"

#include <ctime>

#include "record_format.h"

ControlRecords::ControlRecords(RecordLines& records, Reporter report)
    : records_(records), report_(std::move(report)) {}

void ControlRecords::OnControlEnd(const ControlEnd& end) {
  if (!records_.WriteLine(ControlJsonLine(end.code, end.request, end.result,
                                          LocalTimeText(std::time(nullptr)),
                                          OutcomeName(end.outcome)))) {
    report_("cannot write to the records file");
  }
}
