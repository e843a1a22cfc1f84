/*
 * Turns a JSON site file into a SitePlan and checks it, collecting findings instead of stopping at
 * the first mistake. ReadSiteFile tests the JSON against the schema and reads on in the parts that
 * passed; ApplyTiming then settles each device's timing and where it came from; CheckPlan finally
 * creates and configures the devices to test maps, timeouts and shared lines. CheckSiteFile runs
 * the three in that order, which matters because the timeout check uses the settled timing. The
 * plan may be partly filled when errors were found, so the result or the findings must be looked
 * at before it is used.
 */
#include "site.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>

#include "control_request.h"
#include "device_setup.h"
#include "line_sharing.h"
#include "log.h"
#include "map_files.h"
#include "module_controls.h"
#include "numbers.h"
#include "site_schema.h"

namespace {

// With its slash: a path taken from the folder is always a path, never a bare name.
std::string FolderOf(const std::string& path) {
  // "/etc/host/site.json" gives "/etc/host/"; "site.json" has no slash and gives "./".
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Empty means not given for the module and the map, so it must stay empty and not become the
// folder. With folder "/etc/host/", "map.json" becomes "/etc/host/map.json".
std::string Resolve(const std::string& folder, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : folder + path;
}

// The empty indentation keeps the JSON on one line.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// `path` is the place in the site file; it is empty when the finding concerns the whole file or
// the command line.
void AddError(std::vector<Finding>& findings, const std::string& path, std::string what) {
  findings.push_back({Finding::Severity::kError, path, std::move(what)});
}

void AddWarning(std::vector<Finding>& findings, const std::string& path, std::string what) {
  findings.push_back({Finding::Severity::kWarning, path, std::move(what)});
}

// No error at `path` or under it.
bool IsClean(const std::vector<Finding>& findings, const std::string& path) {
  // Warnings do not count, and neither does an error at a parent of `path`.
  for (const Finding& f : findings) {
    if (f.severity != Finding::Severity::kError || f.path.compare(0, path.size(), path) != 0) {
      continue;
    }
    // A shared prefix is not enough: for path "timeout", an error at "timeouts" has 's' next and
    // is passed over, while "timeout" itself or "timeout[0]" counts.
    const char next = f.path.size() > path.size() ? f.path[path.size()] : '\0';
    if (next == '\0' || next == '.' || next == '[') return false;
  }
  return true;
}

// "interval", "timeout" and "max_failures" of the object at `where` ("" for the top
// level), each one the schema passed. A timeout of 0 would abandon every exchange.
void ReadTiming(const Json::Value& entry, const std::string& where,
                const std::vector<Finding>& schema_findings, PollTiming& timing,
                std::vector<Finding>& findings) {
  // Judges each member by itself, so one bad member does not keep the others from being read.
  // Members left out stay unset, which ApplyTiming needs to tell them from values that were given.
  const auto usable = [&](const char* member) {
    return entry.isMember(member) && IsClean(schema_findings, MemberPath(where, member));
  };
  if (usable("interval")) timing.interval_s = entry["interval"].asDouble();
  if (usable("max_failures")) timing.max_failures = entry["max_failures"].asUInt64();
  if (!usable("timeout")) return;
  const double timeout = entry["timeout"].asDouble();
  if (timeout <= 0) {
    // The refused value is not stored; the timeout stays unset and the checks that follow go on
    // without it.
    AddError(findings, MemberPath(where, "timeout"), "must be more than 0 seconds");
    return;
  }
  timing.timeout_s = timeout;
}

// What a control by name is resolved against: the device's register map, checked, and
// its module's controls; loaded once, for the first such control of the device.
class NameResolver {
 public:
  // Holds a reference to the plan and reads its map and module paths at the first lookup, so the
  // plan must outlive the resolver and have both paths set by then.
  explicit NameResolver(const DevicePlan& plan) : plan_(plan) {}

  // The number is formatted as text and passed to the overload below, so a control from the site
  // file and one given as name and text go through the same resolution and checks.
  bool Resolve(const Json::Value& control, ControlRequest& request, std::string& error) {
    char value[32];
    const std::string value_text(value,
                                 regmap::FormatValue(control["value"].asDouble(), false, value));
    return Resolve(control["name"].asString(), value_text, request, error);
  }

  bool Resolve(const std::string& name, const std::string& value_text, ControlRequest& request,
               std::string& error) {
    if (!Ready(error)) return false;
    if (!regmap::ResolveNamedControl(*map_, controls_, name, value_text, request, error)) {
      error = "device " + plan_.name + ": " + error;
      return false;
    }
    // The request built from the map is checked like one written by hand.
    return CheckControlRequestText(request.json, error);
  }

  /// A name a request may give: a writable entry of the map that a control writes.
  bool Knows(const std::string& name, std::string& error) {
    if (!Ready(error)) return false;
    for (const regmap::RegisterEntry& e : map_->Entries()) {
      // The first entry with this name decides. One that is not writable gets its own message
      // instead of being reported as missing.
      if (e.name != name) continue;
      if (e.writable) return true;
      error = "device " + plan_.name + ": " + name +
              ": the entry is not marked \"writable\" in the register map";
      return false;
    }
    error = "device " + plan_.name + ": the register map has no entry \"" + name + "\"";
    return false;
  }

 private:
  // True means map_ and controls_ can be used. The missing map path is tested first, so no module
  // is loaded for a device that has no map.
  bool Ready(std::string& error) {
    if (plan_.map_path.empty()) {
      error = "a control by name needs the device's register map (\"map\")";
      return false;
    }
    // Loading is tried once. After a failure load_error_ stays, and each later control of the
    // device reports the same reason without another attempt.
    if (!loaded_) Load();
    if (!map_) error = "cannot be resolved: " + load_error_;
    return map_ != nullptr;
  }

  void Load() {
    // Set before the work, so that the early return below also counts as loaded.
    loaded_ = true;
    regmap::RecordLayout layout;
    if (!LoadModuleLayout(plan_.module_path, layout, load_error_) ||
        !LoadModuleControls(plan_.module_path, controls_, load_error_)) {
      return;
    }
    auto map = LoadRegisterMap(plan_.map_path, layout, load_error_);
    // map_ is set as the last step, after the writable entries were checked against the controls;
    // a non-null map_ therefore implies a filled controls_.
    if (map && regmap::CheckWritableEntries(*map, controls_, load_error_)) map_ = std::move(map);
  }

  const DevicePlan& plan_;
  bool loaded_ = false;
  std::string load_error_;
  std::shared_ptr<const regmap::RegisterMap> map_;
  regmap::ControlTable controls_;
};

// A control comes either by name, resolved through the register map, or as a code with its
// request. `list` may be null when the device has no "controls"; its size is then 0.
void ReadControls(const Json::Value& list, DevicePlan& plan, NameResolver& names,
                  std::vector<Finding>& findings) {
  const std::string controls = MemberPath(plan.where, "controls");
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& c = list[i];
    std::string reason;
    if (c.isMember("name")) {
      ControlRequest resolved{0, {}};
      // An unresolved name adds nothing to the plan, since there is no code or request to add.
      if (names.Resolve(c, resolved, reason)) {
        plan.controls.push_back(std::move(resolved));
      } else {
        AddError(findings, IndexPath(controls, i), reason);
      }
      continue;
    }
    const Json::Value& request = c["request"];
    int code = 0;
    // The request is checked once the code has passed, so a control gives at most one finding
    // here.
    if (!ReadControlCode(c["code"], code, reason)) {
      AddError(findings, MemberPath(IndexPath(controls, i), "code"), reason);
    } else if (request.isString() ? !CheckControlRequestText(request.asString(), reason)
                                  : !CheckControlRequest(request, reason)) {
      AddError(findings, MemberPath(IndexPath(controls, i), "request"), reason);
    }
    // Added even after a finding above. That finding is an error, so ReadSiteFile still returns
    // false.
    plan.controls.push_back({code, request.isString() ? request.asString() : CompactJson(request)});
  }
}

void ReadRemoteControl(const Json::Value& rules, DevicePlan& plan, NameResolver& names,
                       std::vector<Finding>& findings) {
  const std::string where = MemberPath(plan.where, "remote_control");
  for (Json::ArrayIndex i = 0; i < rules.size(); ++i) {
    const Json::Value& rule = rules[i];
    // A rule without "code" gets code 0, because asInt of a null value is 0.
    RemoteControlRule allowed{rule["code"].asInt(), {}, {}};
    for (const Json::Value& s : rule["signal_ids"]) allowed.signal_ids.push_back(s.asString());
    const Json::Value& listed = rule["names"];
    for (Json::ArrayIndex k = 0; k < listed.size(); ++k) {
      std::string error;
      if (!names.Knows(listed[k].asString(), error)) {
        // The finding points at the single name, by rule and position. The name is still kept in
        // the rule, and the loop goes on to report other unknown names.
        AddError(findings, IndexPath(MemberPath(IndexPath(where, i), "names"), k), error);
      }
      allowed.names.push_back(listed[k].asString());
    }
    plan.remote_control.push_back(std::move(allowed));
  }
}

// The members of a device entry the schema has passed.
bool ReadDevice(const Json::Value& entry, std::size_t index, const std::string& folder,
                DevicePlan& plan, std::vector<Finding>& findings) {
  // The conversions below do not test types themselves, and jsoncpp throws on an impossible one,
  // such as a text read as a number. Call this just for entries without schema errors.
  plan.where = IndexPath("devices", index);
  // The path uses the index from 0, the default name counts from 1: the first entry is "device 1".
  plan.name = entry.get("name", "device " + std::to_string(index + 1)).asString();
  // The text as written is kept beside the resolved path.
  plan.port_written = entry["port"].asString();
  plan.port_path = Resolve(folder, plan.port_written);
  plan.module_path = Resolve(folder, entry.get("module", "").asString());
  plan.data_id = static_cast<std::uint32_t>(entry["data_id"].asUInt64());
  plan.map_path = Resolve(folder, entry.get("map", "").asString());
  // An empty list of schema findings is right here, because the caller has already found the whole
  // entry without errors.
  ReadTiming(entry, plan.where, {}, plan.timing, findings);
  // Must come after module_path and map_path are set, as the resolver loads from them.
  NameResolver names(plan);
  ReadRemoteControl(entry["remote_control"], plan, names, findings);
  ReadControls(entry["controls"], plan, names, findings);
  if (entry.isMember("config_file")) {
    const std::string file = Resolve(folder, entry["config_file"].asString());
    // Names the member and the resolved file together, so that findings about the configuration's
    // content tell which file to open.
    plan.config_where = MemberPath(plan.where, "config_file") + " (" + file + ")";
    std::string error;
    if (!ReadConfigFile(file, plan.config, error)) {
      AddError(findings, MemberPath(plan.where, "config_file"), error);
      // The caller still adds this device to the plan, so its name, port and data_id take part in
      // later checks.
      return false;
    }
    return true;
  }
  plan.config_where = MemberPath(plan.where, "config");
  // With the configuration inside the site file, a finding can point at one of its members;
  // WarnOfNearAddress depends on this flag for that.
  plan.config_in_site = true;
  if (entry.isMember("config")) plan.config = entry["config"];
  return true;
}

// Reads an entry without schema errors, so no member is checked again. The mere presence of
// "rs485", even as an empty object, sets the optional; the flags not given keep the defaults of
// Rs485Settings.
PortPlan ReadPort(const Json::Value& entry) {
  PortPlan plan;
  plan.discard_echo = entry.get("discard_echo", false).asBool();
  if (entry.isMember("rs485")) {
    const Json::Value& v = entry["rs485"];
    Rs485Settings& rs485 = plan.rs485.emplace();
    rs485.enabled = v.get("enabled", rs485.enabled).asBool();
    rs485.rts_on_send = v.get("rts_on_send", rs485.rts_on_send).asBool();
    rs485.rts_after_send = v.get("rts_after_send", rs485.rts_after_send).asBool();
    rs485.delay_before_send_ms = v.get("delay_before_send_ms", 0).asInt();
    rs485.delay_after_send_ms = v.get("delay_after_send_ms", 0).asInt();
  }
  return plan;
}

// Each member the schema passed is read (so that one run names every mistake).
HttpPlan ReadHttp(const Json::Value& http, const std::string& folder) {
  // A member that is absent or not a text gives an empty path, which Resolve would also leave
  // empty.
  const auto path = [&](const char* member) {
    return http[member].isString() ? Resolve(folder, http[member].asString()) : std::string();
  };
  HttpPlan plan;
  if (http["listen"].isString()) plan.listen = http["listen"].asString();
  plan.root = path("root");
  plan.users_file = path("users_file");
  plan.cert_file = path("cert_file");
  plan.key_file = path("key_file");
  return plan;
}

void ReadHistory(const Json::Value& entry, const std::vector<Finding>& schema_findings,
                 HistoryPlan& plan, std::vector<Finding>& findings) {
  // As with the timing, each member is judged alone: a bad "keep_days" does not stop
  // "commit_window" from being read.
  const auto usable = [&](const char* member) {
    return entry.isMember(member) && IsClean(schema_findings, MemberPath("history", member));
  };
  if (usable("commit_window")) plan.commit_window_s = entry["commit_window"].asDouble();
  if (usable("keep_days")) plan.keep_days = entry["keep_days"].asInt();
  if (!usable("keep_size")) return;
  const Json::Value& size = entry["keep_size"];
  // A text starts at 0 because asUInt64 would throw on it; ParseSize fills in the value in the
  // next step.
  std::uint64_t bytes = size.isString() ? 0 : size.asUInt64();
  if (size.isString() && (!ParseSize(size.asString(), bytes) || bytes < kMinKeepBytes)) {
    AddError(findings, "history.keep_size",
             "must be a number of bytes or a size such as \"500M\" (K, M or G), at least 1M, "
             "not " +
                 Quote(size.asString()));
    // Leaves keep_bytes at its former value instead of storing a size that was refused.
    return;
  }
  plan.keep_bytes = bytes;
}

// A control character would reach log lines and metrics labels as it stands.
void CheckNames(const SitePlan& site, std::vector<Finding>& findings) {
  for (const DevicePlan& d : site.devices) {
    // A device from the command line has no place in the site file that a finding could point at.
    if (d.where.empty()) continue;
    if (HasControlCharacters(d.name)) {
      AddError(findings, MemberPath(d.where, "name"),
               "must be a text without control characters: the name is shown in messages and "
               "metrics");
    }
    if (HasControlCharacters(d.port_path)) {
      AddError(findings, MemberPath(d.where, "port"),
               "must be a path without control characters: it is shown in messages and "
               "metrics");
    }
  }
}

// The maps keep the first holder of each name and id, and later devices are compared with it:
// three devices with one data_id give two findings. The pointers refer to elements of
// site.devices, which does not change during the check.
void CheckDistinct(const SitePlan& site, std::vector<Finding>& findings) {
  std::map<std::string, const DevicePlan*> names;
  std::map<std::uint32_t, const DevicePlan*> ids;
  for (const DevicePlan& d : site.devices) {
    if (!names.emplace(d.name, &d).second) {
      AddError(findings, MemberPath(d.where, "name"),
               "two devices are named " + Quote(d.name) + "; names must differ");
    }
    // When the id is taken, `other` is the earlier device, so the message can name both.
    const auto [other, fresh] = ids.emplace(d.data_id, &d);
    if (!fresh) {
      // Their history and cache would mix.
      AddError(findings, MemberPath(d.where, "data_id"),
               "devices " + Quote(other->second->name) + " and " + Quote(d.name) +
                   " share data_id " + std::to_string(d.data_id));
    }
  }
}

void CheckPorts(const SitePlan& site, std::vector<Finding>& findings) {
  for (const auto& [path, port] : site.ports) {
    bool used = false;
    // Compares the text of the paths. Both sides went through Resolve with the same folder, so a
    // relative port matches if it is written alike in both places.
    for (const DevicePlan& d : site.devices) used = used || d.port_path == path;
    const std::string where = MemberPath("ports", path);
    if (!used) AddError(findings, where, "port " + path + " has settings but no device");
    // Checked when RS-485 is enabled: with both flags true, or both false, RTS would have the same
    // level during and after sending.
    if (port.rs485 && port.rs485->enabled &&
        port.rs485->rts_on_send == port.rs485->rts_after_send) {
      AddError(findings, MemberPath(where, "rs485"),
               "\"rts_on_send\" and \"rts_after_send\" must differ, or the transceiver never "
               "turns around");
    }
  }
}

// A misspelt "address" would leave the device on its default address without a word. It is a
// warning because the member may be meant as it is.
void WarnOfNearAddress(const DevicePlan& d, std::vector<Finding>& findings) {
  for (const std::string& name : d.config.getMemberNames()) {
    if (!OneLetterApart(name, "address")) continue;
    const std::string why =
        " one letter from \"address\"; the device takes its bus address from \"address\" "
        "only (default 5)";
    // In a separate file the member has no path within the site file, so its name goes into the
    // text instead.
    if (d.config_in_site) {
      AddWarning(findings, MemberPath(d.config_where, name), "is" + why);
    } else {
      AddWarning(findings, d.config_where, "member " + Quote(name) + " is" + why);
    }
  }
}

// Lets CheckMap skip the module's controls for a map that is just read.
bool HasWritableEntries(const regmap::RegisterMap& map) {
  for (const regmap::RegisterEntry& e : map.Entries()) {
    if (e.writable) return true;
  }
  return false;
}

// Three outcomes: a map that fails to load is reported with the loader's error; one without
// writable entries is done once loaded; one with writable entries must also fit the module's
// controls.
void CheckMap(const DevicePlan& d, const LoadedModule& module, std::vector<Finding>& findings) {
  if (d.map_path.empty()) return;
  regmap::RecordLayout layout;
  std::string error;
  const auto map = LoadModuleLayout(module.Path(), layout, error)
                       ? LoadRegisterMap(d.map_path, layout, error)
                       : nullptr;
  if (map && HasWritableEntries(*map)) {
    regmap::ControlTable controls;
    if (LoadModuleControls(module.Path(), controls, error) &&
        regmap::CheckWritableEntries(*map, controls, error)) {
      return;
    }
    // A message that begins with "entry " does not say which file it is about, so the map's path
    // is put in front.
    if (error.rfind("entry ", 0) == 0) error = "register map " + d.map_path + ": " + error;
  } else if (map) {
    return;
  }
  // A device from the command line has an empty `where`; its map came from the option.
  AddError(findings, d.where.empty() ? "--map" : MemberPath(d.where, "map"), error);
}

// The two characters' time a timeout must at least give the device's line to answer in.
void CheckTimeout(const DevicePlan& d, const QRXSPDevice& device, std::vector<Finding>& findings) {
  if (!d.timing.timeout_s || d.port_path.empty()) return;
  const std::string problem = ShortTimeoutProblem(*d.timing.timeout_s, device, d.port_path);
  if (problem.empty()) return;
  const std::string& from = d.timing_from.timeout;
  // timing_from holds the option's name, such as "--timeout", or a member's path. A leading dash
  // marks the option, whose finding has no path and names the option in its text. This needs
  // ApplyTiming to have run.
  if (from.empty() || from[0] == '-') {
    AddError(findings, "", from + " " + problem);  // the command line's
  } else {
    AddError(findings, from, problem);
  }
}

// Ties a configured device to its plan. The plan is not owned and points into the site's device
// list, which must stay unchanged meanwhile.
struct Configured {
  const DevicePlan* plan;
  ModuleDevice made;
};

// Compares each pair on one line once: with three devices, 1 with 0, then 2 with 0 and 2 with 1.
// The finding is placed at the later device of the pair.
void CheckLine(const std::vector<Configured*>& devices, std::vector<Finding>& findings) {
  for (std::size_t i = 1; i < devices.size(); ++i) {
    const QRXSPDevice& d = *devices[i]->made.device;
    const DevicePlan& p = *devices[i]->plan;
    for (std::size_t j = 0; j < i; ++j) {
      const LineConflict conflict = SharingConflict(*devices[j]->made.device, d);
      if (conflict == LineConflict::kNone) continue;
      // A conflict of line settings is reported at the device's entry, other conflicts at its
      // configuration.
      AddError(findings, conflict == LineConflict::kSettings ? p.where : p.config_where,
               ConflictText(conflict, devices[j]->plan->name, p.name, p.port_path, d.Address()));
    }
  }
}

}  // namespace

// True means that the schema, the devices and the rest gave no error. After false the plan holds
// what could be read, which lets CheckSiteFile go on checking.
bool ReadSiteFile(const std::string& path, SitePlan& plan, std::vector<Finding>& findings) {
  Json::Value site;
  std::string error;
  if (!ReadConfigFile(path, site, error)) {
    AddError(findings, "", error);
    return false;
  }
  // Comes before the lookups below, since operator[] on a non-const Json::Value adds a null member
  // for a missing key. The findings are then copied, so that errors found while reading do not
  // count as schema errors.
  CheckAgainstSchema(site, SiteSchema(), "", findings);
  // Entries the schema passed are read on, so that one run tells every mistake.
  const std::vector<Finding> schema_findings = findings;
  const Json::Value& devices = site["devices"];
  if (!devices.isArray()) return false;
  const std::string folder = FolderOf(path);
  bool read = !HasErrors(schema_findings);
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    DevicePlan device;
    // A skipped entry still uses up its index: if the first is bad, the second keeps its own path
    // and the default name "device 2".
    if (!IsClean(schema_findings, IndexPath("devices", i))) continue;
    // ReadDevice stands on the left of && so that it runs even when an earlier device has already
    // failed.
    read = ReadDevice(devices[i], i, folder, device, findings) && read;
    plan.devices.push_back(std::move(device));
  }
  const Json::Value& ports = site["ports"];
  // getMemberNames throws on a value that is neither an object nor null, so other types get an
  // empty list.
  for (const std::string& port :
       ports.isObject() ? ports.getMemberNames() : Json::Value::Members()) {
    if (!IsClean(schema_findings, MemberPath("ports", port))) continue;
    // Resolved like a device's port, because CheckPorts matches the two by text.
    plan.ports[Resolve(folder, port)] = ReadPort(ports[port]);
  }
  plan.folder = folder;
  // Kept as raw JSON and not interpreted here.
  if (site["mqtt"].isObject()) plan.mqtt = site["mqtt"];
  if (site["history"].isObject()) {
    ReadHistory(site["history"], schema_findings, plan.history, findings);
  }
  // Read when there is no error anywhere under "http"; for the history above, each member is
  // judged by itself.
  if (site["http"].isObject() && IsClean(schema_findings, "http")) {
    plan.http = ReadHttp(site["http"], folder);
  }
  ReadTiming(site, "", schema_findings, plan.timing, findings);
  return read && !HasErrors(findings);
}

// Works field by field and asks whether a value is set, not whether it is zero: an interval of 0
// in `over` wins against 5 in `under`.
PollTiming OverlayTiming(const PollTiming& over, const PollTiming& under) {
  return PollTiming{over.interval_s ? over.interval_s : under.interval_s,
                    over.timeout_s ? over.timeout_s : under.timeout_s,
                    over.max_failures ? over.max_failures : under.max_failures};
}

// The command line comes before the device's own entry, and that before the site's top level. With
// a top-level timeout of 2, a device's own 0.5 and no option, the device gets 0.5 and its own
// member's path as the source. Run it once per plan: a second run would take inherited values for
// the device's own.
void ApplyTiming(const PollTiming& command_line, SitePlan& site) {
  // Follows the same precedence as the overlay below; the two must be changed together. An empty
  // result means that nobody set the value.
  const auto source = [](bool from_command_line, const char* option, bool from_device,
                         const std::string& device, bool from_top, const char* member) {
    if (from_command_line) return std::string(option);
    if (from_device) return MemberPath(device, member);
    return from_top ? std::string(member) : std::string();
  };
  for (DevicePlan& d : site.devices) {
    const PollTiming& own = d.timing;
    const PollTiming& top = site.timing;
    // A device of the command line has no entry of its own: its where is empty.
    d.timing_from.interval =
        source(command_line.interval_s.has_value(), "--interval", own.interval_s.has_value(),
               d.where, top.interval_s.has_value(), "interval");
    d.timing_from.timeout =
        source(command_line.timeout_s.has_value(), "--timeout", own.timeout_s.has_value(), d.where,
               top.timeout_s.has_value(), "timeout");
    d.timing_from.max_failures =
        source(command_line.max_failures.has_value(), "--max-failures",
               own.max_failures.has_value(), d.where, top.max_failures.has_value(), "max_failures");
    // Has to be last: `own` refers to d.timing, and overwriting it earlier would falsify the
    // sources.
    d.timing = OverlayTiming(command_line, OverlayTiming(own, top));
  }
}

// The first three checks need just the plan. The others need a live device, so each one is created
// and configured, and those that succeed are kept for the comparison of devices that share a line.
void CheckPlan(const SitePlan& site, std::vector<Finding>& findings) {
  CheckNames(site, findings);
  CheckDistinct(site, findings);
  CheckPorts(site, findings);
  ModuleCache modules;
  std::vector<Configured> configured;
  configured.reserve(site.devices.size());
  for (const DevicePlan& d : site.devices) {
    WarnOfNearAddress(d, findings);
    std::string error;
    auto module = modules.Get(d.module_path, error);
    ModuleDevice made = module ? ModuleDevice::Create(module, error) : ModuleDevice{};
    if (!made.device) {
      // `error` comes from loading the module or from creating the device, whichever failed. The
      // finding goes to the entry when the default module is used, as there is no "module" member
      // to point at.
      AddError(findings, d.module_path.empty() ? d.where : MemberPath(d.where, "module"), error);
      continue;
    }
    // The controller is an empty weak_ptr, as none exists during a check.
    if (!made.device->Init(std::weak_ptr<QRXController>(), d.data_id, d.config)) {
      AddError(
          findings, d.config_where,
          "device " + Quote(d.name) + " refused its configuration: " + made.device->ConfigError());
      // A device that refused its configuration is left out of the map, timeout and line checks,
      // which work on a configured one.
      continue;
    }
    CheckMap(d, *made.module, findings);
    CheckTimeout(d, *made.device, findings);
    configured.push_back({&d, std::move(made)});
  }
  std::map<std::string, std::vector<Configured*>> lines;
  // Pointers into `configured` are taken now that it is complete; adding to it later could move
  // the elements. Grouping by PortIdentity rather than by the path's text is meant for different
  // paths to one port.
  for (Configured& c : configured) {
    if (!c.plan->port_path.empty()) lines[PortIdentity(c.plan->port_path)].push_back(&c);
  }
  for (const auto& [key, devices] : lines) CheckLine(devices, findings);
}

// Expects the timing settled by ApplyTiming. With just a timeout of 2 from the command line,
// "boiler" gives: device "boiler": interval 0 s (default), timeout 2 s (--timeout), max_failures
// none (default).
std::string TimingSummary(const DevicePlan& d) {
  const auto seconds = [](std::optional<double> value, double otherwise) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", value.value_or(otherwise));
    return std::string(text);
  };
  const auto from = [](const std::string& where) {
    return " (" + (where.empty() ? std::string("default") : where) + ")";
  };
  const PollTiming& t = d.timing;
  return "device " + Quote(EscapeText(d.name)) + ": interval " + seconds(t.interval_s, 0) +
         from(d.timing_from.interval) + ", timeout " +
         seconds(t.timeout_s, kDefaultTimeoutSeconds) + from(d.timing_from.timeout) +
         ", max_failures " +
         (t.max_failures ? std::to_string(*t.max_failures) : std::string("none")) +
         from(d.timing_from.max_failures);
}

// The result of ReadSiteFile is ignored on purpose: the checks run on whatever was read, so that
// one call reports as much as possible, and the findings decide at the end. No command line timing
// takes part.
bool CheckSiteFile(const std::string& path, SitePlan& plan, std::vector<Finding>& findings) {
  ReadSiteFile(path, plan, findings);
  ApplyTiming({}, plan);
  CheckPlan(plan, findings);
  return !HasErrors(findings);
}

// For callers that want one message: the first error is passed on, and warnings are dropped. It
// neither settles the timing nor runs CheckPlan, so both remain for the caller.
bool PlanFromSiteFile(const std::string& path, SitePlan& plan, std::string& error) {
  std::vector<Finding> findings;
  if (ReadSiteFile(path, plan, findings)) return true;
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::kError) {
      error = "site file " + path + ": " + FindingText(f);
      break;
    }
  }
  return false;
}

// Each call makes its own resolver and so loads the module's tables and the map afresh; nothing is
// kept between calls.
bool ResolveControlByName(const DevicePlan& plan, const std::string& name,
                          const std::string& value_text, ControlRequest& request,
                          std::string& error) {
  NameResolver names(plan);
  return names.Resolve(name, value_text, request, error);
}
