// qrxhost check: a site file or a device configuration, judged without opening
// any port, by the checks the poll command runs before it starts (CheckBeforeStart):
// the site schema, the plan's checks, each device's configuration through the
// module's own configuration step, and the MQTT uplink's settings and files.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "command_line_plan.h"
#include "commands.h"
#include "numbers.h"
#include "serial_port.h"
#include "site.h"
#include "start_check.h"
#include "trace_output.h"

namespace {

std::size_t CountOf(const std::vector<Finding>& findings, Finding::Severity severity) {
  std::size_t n = 0;
  for (const Finding& f : findings) n += f.severity == severity;
  return n;
}

std::string Verdict(const std::string& file, const SitePlan& plan, bool site,
                    const std::vector<Finding>& findings) {
  const std::size_t errors = CountOf(findings, Finding::Severity::kError);
  const std::size_t warnings = CountOf(findings, Finding::Severity::kWarning);
  std::string text = file + ": ";
  if (errors > 0) {
    text += "not valid, " + Counted(errors, "error", "errors");
  } else {
    text += "valid";
    if (site) text += ", " + Counted(plan.devices.size(), "device", "devices");
  }
  if (warnings > 0) text += ", " + Counted(warnings, "warning", "warnings");
  return text;
}

// A port that does not exist is waited for when polling (an adapter not plugged in yet),
// so it is no error; but it may be a misspelt path.
void WarnOfMissingPorts(const SitePlan& plan, std::vector<Finding>& findings) {
  std::set<std::string> seen;
  for (const DevicePlan& d : plan.devices) {
    if (d.port_path.empty() || !seen.insert(d.port_path).second) continue;
    struct stat status {};
    if (stat(d.port_path.c_str(), &status) == 0 || !PortIsMissing(errno)) continue;
    findings.push_back(
        {Finding::Severity::kWarning, d.where.empty() ? "port" : d.where + ".port",
         "\"" + d.port_path + "\" does not exist: its devices are polled once it appears"});
  }
}

}  // namespace

void ReportFindings(const std::string& file, const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    const bool error = f.severity == Finding::Severity::kError;
    Log::Write(error ? LogLevel::kError : LogLevel::kWarning,
               file + ": " + (error ? "error: " : "warning: ") + FindingText(f));
  }
}

int RunCheck(const HostOptions& o, const Reporter& report) {
  std::string error;
  if (!RouteTrace(o.trace_given ? o.trace : "off", error)) {
    report(error);
    return kExitFailure;
  }
  // The poll command's own checks: a site valid here is one it starts with.
  StartPlan plan;
  std::vector<Finding> findings;
  const bool site = !o.site_path.empty();
  const std::string file = site ? o.site_path : o.config_path;
  CheckBeforeStart(o, plan, findings);
  if (site && o.require_devices && !HasErrors(findings) && plan.site.devices.empty()) {
    findings.push_back({Finding::Severity::kError, "devices", "names no devices"});
  }
  WarnOfMissingPorts(plan.site, findings);
  ReportFindings(file, findings);
  if (site) {
    for (const DevicePlan& d : plan.site.devices) {
      std::fprintf(ProgramOutput(), "%s\n", TimingSummary(d).c_str());
    }
  }
  std::fprintf(ProgramOutput(), "%s\n", Verdict(file, plan.site, site, findings).c_str());
  std::fflush(ProgramOutput());
  return HasErrors(findings) ? kExitFailure : kExitOk;
}
