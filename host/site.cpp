#include "site.h"

#include <json/writer.h>

#include <map>

#include "device_setup.h"

namespace {

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Resolve(const std::string& folder, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : folder + path;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class EntryReader {
 public:
  EntryReader(const Json::Value& entry, std::string where, std::string& error)
      : entry_(entry), where_(std::move(where)), error_(error) {}

  bool Text(const char* key, bool required, std::string& out) {
    const Json::Value& v = entry_[key];
    if (v.isNull()) return !required || Fail(std::string("needs \"") + key + "\"");
    if (!v.isString()) return Fail(std::string("\"") + key + "\" must be a text");
    out = v.asString();
    return true;
  }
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
      out.push_back({code.asInt(), request.isString() ? request.asString() : CompactJson(request)});
    }
    return true;
  }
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
  if (!read.Text("name", false, plan.name) || !read.Text("port", true, plan.port_path) ||
      !read.Text("module", false, plan.module_path) || !read.DataId(plan.data_id) ||
      !read.Text("config_file", false, config_file) || !read.Controls(plan.controls)) {
    return false;
  }
  if (plan.name.empty()) plan.name = "device " + std::to_string(index + 1);
  plan.port_path = Resolve(folder, plan.port_path);
  plan.module_path = Resolve(folder, plan.module_path);
  const Json::Value& config = entry["config"];
  if (!config.isNull() && !config_file.empty()) {
    return read.Fail("has both \"config\" and \"config_file\"");
  }
  if (!config_file.empty()) return ReadConfigFile(Resolve(folder, config_file), plan.config, error);
  if (config.isNull()) return true;
  if (!config.isObject()) return read.Fail("\"config\" must be an object");
  plan.config = config;
  return true;
}

bool CheckDistinct(const std::vector<DevicePlan>& plans, std::string& error) {
  std::map<std::string, std::size_t> names;
  std::map<std::uint32_t, std::size_t> ids;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (!names.emplace(plans[i].name, i).second) {
      error = "two devices of the site file are named \"" + plans[i].name + "\"";
      return false;
    }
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

}  // namespace

bool PlanFromOptions(const HostOptions& o, std::vector<DevicePlan>& plans, std::string& error) {
  DevicePlan plan;
  plan.name = o.port_path;
  plan.module_path = o.module_path;
  plan.port_path = o.port_path;
  plan.data_id = o.data_id;
  plan.controls = o.controls;
  if (!ReadConfigFile(o.config_path, plan.config, error)) return false;
  plans.push_back(std::move(plan));
  return true;
}

bool PlanFromSiteFile(const std::string& path, std::vector<DevicePlan>& plans, std::string& error) {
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
      error = "site file " + path + ": " + error;
      return false;
    }
    plans.push_back(std::move(plan));
  }
  if (!CheckDistinct(plans, error)) {
    error = "site file " + path + ": " + error;
    return false;
  }
  return true;
}
