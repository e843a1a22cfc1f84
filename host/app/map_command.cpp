// qrxhost map: a template naming every register the module polls, or the check and
// listing of a register map (units included).

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "map_files.h"

// Prints either a template made from the module's record layout or the listing of a map checked
// against that layout. Both need the layout, so it is loaded first.
int RunMap(const HostOptions& o, const Reporter& report) {
  std::string error;
  regmap::RecordLayout layout;
  if (!LoadModuleLayout(o.module_path, layout, error)) {
    report(error);
    return kExitFailure;
  }
  if (o.map_template) {
    std::fputs(regmap::TemplateMap(layout).c_str(), stdout);
    // Output is buffered, so a full disk may show only at the flush; the exit code then tells it.
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  const auto map = LoadRegisterMap(o.map_path, layout, error);
  if (!map) {
    report(error);
    return kExitFailure;
  }
  const auto& entries = map->Entries();
  const bool writable = std::any_of(entries.begin(), entries.end(),
                                    [](const regmap::RegisterEntry& e) { return e.writable; });
  regmap::ControlTable controls;
  // The controls are loaded only when some entry is writable, so a read-only map is listed even
  // without them.
  if (writable && (!LoadModuleControls(o.module_path, controls, error) ||
                   !regmap::CheckWritableEntries(*map, controls, error))) {
    // rfind at position 0 is a prefix test: with map_path "a.json", "entry ..." becomes "register
    // map a.json: entry ...", while other errors pass unchanged.
    report(error.rfind("entry ", 0) == 0 ? "register map " + o.map_path + ": " + error : error);
    return kExitFailure;
  }
  std::fputs(regmap::MapListing(*map).c_str(), stdout);
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}
