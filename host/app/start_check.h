// What the poll command checks before it touches a port or opens a file, which is all
// that `qrxhost check` checks: one function for both, so that a site `check` calls valid
// is one the poll command starts with.
#pragma once

#include <optional>
#include <vector>

#include "command_line_plan.h"
#include "host_options.h"
#include "json_schema.h"
#include "site.h"
#include "uplink_setup.h"

struct StartPlan {
  SitePlan site;
  std::optional<UplinkPlan> uplink;  ///< empty: no broker configured
};

/// Reads the site file (or the command line's one device) and runs every check on it:
/// the site schema, the plan's checks (CheckPlan), and the uplink's with --mqtt and
/// --history (PlanUplink). False when the findings hold an error.
bool CheckBeforeStart(const HostOptions& options, StartPlan& plan, std::vector<Finding>& findings);
