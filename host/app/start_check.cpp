#include "start_check.h"

bool CheckBeforeStart(const HostOptions& o, StartPlan& plan, std::vector<Finding>& findings) {
  if (o.site_path.empty()) {
    std::string error;
    if (!PlanFromOptions(o, plan.site, error)) {
      findings.push_back({Finding::Severity::kError, "", error});
      return false;
    }
    CheckPlan(plan.site, findings);
  } else {
    CheckSiteFile(o.site_path, plan.site, findings);
  }
  plan.uplink = PlanUplink(o.mqtt_url, o.history_path, plan.site, findings);
  return !HasErrors(findings);
}
