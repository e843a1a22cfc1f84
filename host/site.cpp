/*
 * Builds a SitePlan either from the command line's options or from a JSON site file, and stops at
 * the first mistake with its text in `error`. For a site file, each device entry passes through
 * ReadEntry, whose EntryReader fetches the members one by one; CheckDistinct then compares the
 * finished plans and ReadPorts adds the port settings. Relative paths are joined to the site
 * file's folder on the way. A plan is usable after a true return; after false it may hold the part
 * read so far.
 */
#include "site.h"

#include <json/writer.h>

#include <map>

#include "device_setup.h"

namespace {

// With its slash: a path taken from the folder is always a path, never a bare name.
std::string FolderOf(const std::string& path) {
  // "/etc/host/site.json" gives "/etc/host/", "/site.json" gives "/", and a bare "site.json" gives
  // "./".
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// An empty path stays empty, because for the module and the map that means none was given; joining
// it would yield the folder itself. With folder "/etc/host/", "map.json" becomes
// "/etc/host/map.json" and "/dev/ttyS0" is unchanged.
std::string Resolve(const std::string& folder, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : folder + path;
}

// The empty indentation makes the writer put the whole value on one line.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Keeps references to the entry and to the caller's error text, so both must outlive the reader.
class EntryReader {
 public:
  EntryReader(const Json::Value& entry, std::string where, std::string& error)
      : entry_(entry), where_(std::move(where)), error_(error) {}

  // An absent member and a JSON null are treated alike. If the member is optional, `out` keeps the
  // value it came with, so the defaults of DevicePlan survive.
  bool Text(const char* key, bool required, std::string& out) {
    const Json::Value& v = entry_[key];
    if (v.isNull()) return !required || Fail(std::string("needs \"") + key + "\"");
    if (!v.isString()) return Fail(std::string("\"") + key + "\" must be a text");
    out = v.asString();
    return true;
  }
  // isUInt64 turns away negative numbers, fractions and texts before asUInt64 is called, and the
  // comparison keeps the narrowing cast from losing bits: 4294967296 is refused, not turned into
  // 0.
  bool DataId(std::uint32_t& out) {
    const Json::Value& v = entry_["data_id"];
    if (v.isNull()) return Fail("needs \"data_id\"");
    if (!v.isUInt64() || v.asUInt64() > UINT32_MAX || !v.isIntegral()) {
      return Fail("\"data_id\" must be a whole number from 0 to 4294967295");
    }
    out = static_cast<std::uint32_t>(v.asUInt64());
    return true;
  }
  bool Controls(std::vector<ControlRequest>& out) {
    const Json::Value& list = entry_["controls"];
    if (list.isNull()) return true;
    if (!list.isArray()) return Fail("\"controls\" must be a list");
    for (const Json::Value& c : list) {
      const Json::Value& code = c["code"];
      const Json::Value& request = c["request"];
      if (!c.isObject() || !code.isInt() || !(request.isObject() || request.isString())) {
        return Fail("each control needs an integer \"code\" and a \"request\" object or text");
      }
      // Both forms end up as text: a string request is taken as it stands, an object is written
      // out as compact JSON.
      out.push_back({code.asInt(), request.isString() ? request.asString() : CompactJson(request)});
    }
    return true;
  }
  // Returns false so that a caller can set the message and leave in one statement.
  bool Fail(const std::string& what) {
    error_ = where_ + " " + what;
    return false;
  }

 private:
  const Json::Value& entry_;
  std::string where_;
  std::string& error_;
};

bool ReadEntry(const Json::Value& entry, std::size_t index, const std::string& folder,
               DevicePlan& plan, std::string& error) {
  const std::string where = "device " + std::to_string(index + 1) + " of the site file";
  if (!entry.isObject()) {
    error = where + " must be an object";
    return false;
  }
  EntryReader read(entry, where, error);
  std::string config_file;
  // The chain ends at the first failure, so `error` describes the earliest bad member in this
  // order, not in the file's order.
  if (!read.Text("name", false, plan.name) || !read.Text("port", true, plan.port_path) ||
      !read.Text("module", false, plan.module_path) || !read.DataId(plan.data_id) ||
      !read.Text("config_file", false, config_file) || !read.Controls(plan.controls) ||
      !read.Text("map", false, plan.map_path)) {
    return false;
  }
  // The number counts from 1, as in the error messages: the entry at index 0 becomes "device 1".
  if (plan.name.empty()) plan.name = "device " + std::to_string(index + 1);
  plan.port_path = Resolve(folder, plan.port_path);
  plan.module_path = Resolve(folder, plan.module_path);
  plan.map_path = Resolve(folder, plan.map_path);
  const Json::Value& config = entry["config"];
  // Two sources for one configuration are refused rather than ranked; a null "config" counts as
  // absent.
  if (!config.isNull() && !config_file.empty()) {
    return read.Fail("has both \"config\" and \"config_file\"");
  }
  if (!config_file.empty()) return ReadConfigFile(Resolve(folder, config_file), plan.config, error);
  if (config.isNull()) return true;
  if (!config.isObject()) return read.Fail("\"config\" must be an object");
  plan.config = config;
  return true;
}

// Runs on finished plans, so default names count too: an unnamed second entry collides with
// another entry called "device 2".
bool CheckDistinct(const std::vector<DevicePlan>& plans, std::string& error) {
  std::map<std::string, std::size_t> names;
  std::map<std::uint32_t, std::size_t> ids;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (!names.emplace(plans[i].name, i).second) {
      error = "two devices of the site file are named \"" + plans[i].name + "\"";
      return false;
    }
    // When the id is taken, emplace inserts nothing and `other` points at the earlier device,
    // which lets the message name both.
    const auto [other, fresh] = ids.emplace(plans[i].data_id, i);
    if (!fresh) {
      // Their history and cache would mix.
      error = "devices \"" + plans[other->second].name + "\" and \"" + plans[i].name +
              "\" share data_id " + std::to_string(plans[i].data_id);
      return false;
    }
  }
  return true;
}

// An absent flag leaves `out` at its default and is no error.
bool ReadFlag(const Json::Value& object, const char* key, const std::string& where, bool& out,
              std::string& error) {
  const Json::Value& v = object[key];
  if (v.isNull()) return true;
  if (!v.isBool()) {
    error = where + " \"" + key + "\" must be true or false";
    return false;
  }
  out = v.asBool();
  return true;
}

bool ReadDelay(const Json::Value& object, const char* key, const std::string& where, int& out,
               std::string& error) {
  const Json::Value& v = object[key];
  if (v.isNull()) return true;
  // isInt has to come before asInt, which throws on a value outside int. 2.5 and -1 are both
  // refused.
  if (!v.isIntegral() || !v.isInt() || v.asInt() < 0 || v.asInt() > Rs485Settings::kMaxDelayMs) {
    error = where + " \"" + key + "\" must be a whole number of milliseconds from 0 to " +
            std::to_string(Rs485Settings::kMaxDelayMs);
    return false;
  }
  out = v.asInt();
  return true;
}

// Every member must be one of `known`: a misspelt setting would otherwise be ignored.
bool OnlyKnownMembers(const Json::Value& object, std::initializer_list<const char*> known,
                      const std::string& where, std::string& error) {
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) {
      error = where + " has an unknown setting \"" + name + "\"";
      return false;
    }
  }
  return true;
}

bool ReadRs485(const Json::Value& v, const std::string& where, Rs485Settings& rs485,
               std::string& error) {
  if (!v.isObject()) {
    error = where + " \"rs485\" must be an object";
    return false;
  }
  const std::string in = where + " \"rs485\"";
  // Unknown members are looked for first, and && stops at the first failure, so `error` is written
  // once.
  return OnlyKnownMembers(v,
                          {"enabled", "rts_on_send", "rts_after_send", "delay_before_send_ms",
                           "delay_after_send_ms"},
                          in, error) &&
         ReadFlag(v, "enabled", in, rs485.enabled, error) &&
         ReadFlag(v, "rts_on_send", in, rs485.rts_on_send, error) &&
         ReadFlag(v, "rts_after_send", in, rs485.rts_after_send, error) &&
         ReadDelay(v, "delay_before_send_ms", in, rs485.delay_before_send_ms, error) &&
         ReadDelay(v, "delay_after_send_ms", in, rs485.delay_after_send_ms, error);
}

bool ReadPorts(const Json::Value& ports, const std::string& folder,
               std::map<std::string, PortPlan>& out, std::string& error) {
  if (ports.isNull()) return true;
  if (!ports.isObject()) {
    error = "\"ports\" must be an object keyed by port path";
    return false;
  }
  for (const std::string& path : ports.getMemberNames()) {
    const Json::Value& entry = ports[path];
    const std::string where = "port " + path;
    if (!entry.isObject()) {
      error = where + " must be an object";
      return false;
    }
    PortPlan plan;
    if (!OnlyKnownMembers(entry, {"rs485", "discard_echo"}, where, error) ||
        !ReadFlag(entry, "discard_echo", where, plan.discard_echo, error)) {
      return false;
    }
    // Even an empty "rs485" object sets the optional, with the defaults of Rs485Settings; without
    // the member it stays empty and the port's mode is left alone.
    if (!entry["rs485"].isNull()) {
      plan.rs485 = Rs485Settings{};
      if (!ReadRs485(entry["rs485"], where, *plan.rs485, error)) return false;
    }
    // The key goes through the same Resolve as a device's port, so that the two texts match when
    // both are written alike.
    out[Resolve(folder, path)] = plan;
  }
  return true;
}

}  // namespace

// Paths are taken as given here, since there is no site file folder to join them to. The port's
// entry is stored before the configuration is read, so it is present even when this returns false.
bool PlanFromOptions(const HostOptions& o, SitePlan& site, std::string& error) {
  std::vector<DevicePlan>& plans = site.devices;
  PortPlan port;
  if (o.rs485) port.rs485 = Rs485Settings{};
  port.discard_echo = o.discard_echo;
  site.ports[o.port_path] = port;
  DevicePlan plan;
  plan.name = o.port_path;
  plan.module_path = o.module_path;
  plan.port_path = o.port_path;
  plan.data_id = o.data_id;
  plan.controls = o.controls;
  plan.map_path = o.map_path;
  if (!ReadConfigFile(o.config_path, plan.config, error)) return false;
  plans.push_back(std::move(plan));
  return true;
}

bool PlanFromSiteFile(const std::string& path, SitePlan& plan_out, std::string& error) {
  std::vector<DevicePlan>& plans = plan_out.devices;
  Json::Value site;
  if (!ReadConfigFile(path, site, error)) return false;
  const Json::Value& devices = site["devices"];
  if (!devices.isArray() || devices.empty()) {
    error = "site file " + path + " needs a non-empty list \"devices\"";
    return false;
  }
  const std::string folder = FolderOf(path);
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    DevicePlan plan;
    if (!ReadEntry(devices[i], i, folder, plan, error)) {
      // Puts the file in front of the entry's own message, for example: site file s.json: device 2
      // of the site file needs "port".
      error = "site file " + path + ": " + error;
      return false;
    }
    plans.push_back(std::move(plan));
  }
  // The distinctness check needs the complete list, hence after the loop.
  if (!CheckDistinct(plans, error) || !ReadPorts(site["ports"], folder, plan_out.ports, error)) {
    error = "site file " + path + ": " + error;
    return false;
  }
  return true;
}
