/*
 * Builds the site plan from a site file or from the command line's one device, applies the command
 * line's timing to it, and gathers the complaints of every check in one shared findings list.
 */
#include "start_check.h"

namespace {

// What the command line says of the timing; the options not given are empty.
PollTiming CommandLineTiming(const HostOptions& o) {
  PollTiming timing;
  if (o.interval_given) timing.interval_s = o.interval_s;
  if (o.timeout_given) timing.timeout_s = o.timeout_s;
  timing.max_failures = o.max_failures;
  return timing;
}

}  // namespace

bool CheckBeforeStart(const HostOptions& o, StartPlan& plan, std::vector<Finding>& findings) {
  if (o.site_path.empty()) {
    std::string error;
    if (!PlanFromOptions(o, plan.site, error)) {
      findings.push_back({Finding::Severity::kError, "", error});
      return false;
    }
  } else {
    ReadSiteFile(o.site_path, plan.site, findings);
  }
  ApplyTiming(CommandLineTiming(o), plan.site);
  CheckPlan(plan.site, findings);
  // Runs after CheckPlan because PlanUplink searches the findings already made, so that a map that
  // cannot be used is not reported twice.
  plan.uplink = PlanUplink(o.mqtt_url, o.history_path, plan.site, findings);
  return !HasErrors(findings);
}
