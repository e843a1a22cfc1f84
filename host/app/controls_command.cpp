// qrxhost controls: the controls of the module, read from the controls file beside it:
// for one module, or for each device of a site file, with the writable entries of the
// device's register map (the names a control may be given by).

#include <cstdio>

#include "commands.h"
#include "device_setup.h"
#include "map_files.h"
#include "site.h"

namespace {

// The entries of the device's map that may be set by name, one a line.
std::string WritableEntries(const DevicePlan& d, std::string& error) {
  if (d.map_path.empty()) return {};
  regmap::RecordLayout layout;
  if (!LoadModuleLayout(d.module_path, layout, error)) return {};
  const auto map = LoadRegisterMap(d.map_path, layout, error);
  if (!map) return {};
  std::string text;
  for (const regmap::RegisterEntry& e : map->Entries()) {
    if (!e.writable) continue;
    text += "  " + e.name + "\tarea " + std::to_string(e.area) + " address " +
            std::to_string(e.address) + (e.unit.empty() ? "" : "\t" + e.unit) + "\n";
  }
  return text.empty() ? text : "controls by name (writable entries of its map):\n" + text;
}

bool ListDevice(const DevicePlan& d, std::FILE* out, const Reporter& report) {
  std::string error;
  regmap::ControlTable table;
  if (!LoadModuleControls(d.module_path, table, error)) {
    report("device " + d.name + ": " + error);
    return false;
  }
  const std::string named = WritableEntries(d, error);
  if (!error.empty()) {
    report("device " + d.name + ": " + error);
    return false;
  }
  const std::string module = d.module_path.empty() ? DefaultModulePath() : d.module_path;
  std::fprintf(out, "device %s (module %s):\n%s%s", d.name.c_str(), module.c_str(),
               regmap::ControlListing(table).c_str(), named.c_str());
  return true;
}

}  // namespace

int RunControls(const HostOptions& o, const Reporter& report) {
  std::string error;
  if (o.site_path.empty()) {
    regmap::ControlTable table;
    if (!LoadModuleControls(o.module_path, table, error)) {
      report(error);
      return kExitFailure;
    }
    std::fputs(regmap::ControlListing(table).c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  SitePlan plan;
  if (!PlanFromSiteFile(o.site_path, plan, error)) {
    report(o.site_path + ": " + error);
    return kExitFailure;
  }
  bool all = true;
  for (std::size_t i = 0; i < plan.devices.size(); ++i) {
    if (i > 0) std::fputc('\n', stdout);
    all = ListDevice(plan.devices[i], stdout, report) && all;
  }
  return std::fflush(stdout) == 0 && all ? kExitOk : kExitFailure;
}
