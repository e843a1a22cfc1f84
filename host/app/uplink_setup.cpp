/*
 * Decides whether the configured MQTT uplink can be started, and builds it. PlanUplink merges the
 * broker settings, checks names, secrets, maps and remote control, and appends what it finds to
 * the caller's list; it goes on after most errors so that one run reports as many as possible.
 * Only a plan that added no error is returned, and MakeUplink then moves its parts into the
 * Uplink. UplinkRetentionGuard links a running uplink back to the history, telling how far rows
 * may be deleted.
 */
#include "uplink_setup.h"

#include "history.h"
#include "host_options.h"
#include "map_files.h"
#include "sparkplug_session.h"

namespace {

void AddError(std::vector<Finding>& findings, const std::string& path, std::string what) {
  findings.push_back({Finding::Severity::kError, path, std::move(what)});
}

// Where a device's member is in the site file; empty for the command line's device,
// whose messages then name it.
std::string WhereOf(const DevicePlan& d, const char* member) {
  return d.where.empty() ? std::string() : MemberPath(d.where, member);
}
std::string Who(const DevicePlan& d) {
  return d.where.empty() ? "device \"" + d.name + "\": " : std::string();
}

// Matches the path exactly: an error at a member below `path`, or a finding that is only a
// warning, does not count.
bool HasErrorAt(const std::vector<Finding>& findings, const std::string& path) {
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::kError && f.path == path) return true;
  }
  return false;
}

void CheckDeviceNames(const SitePlan& site, std::vector<Finding>& findings) {
  for (const DevicePlan& d : site.devices) {
    if (!IsTopicLevel(d.name)) {
      AddError(findings, WhereOf(d, "name"),
               Who(d) +
                   "with MQTT a device's name is a topic level: 1 to 256 bytes of UTF-8 without "
                   "'/', '+' or '#'");
    }
  }
}

// Sparkplug names a device in its topics by its name, and its metrics are its map's
// entries: a device without a map would have nothing to be born with.
void CheckSparkplugDevices(const SitePlan& site, std::vector<Finding>& findings) {
  for (const DevicePlan& d : site.devices) {
    const std::string problem = sparkplug::IdProblem(d.name);
    if (!problem.empty()) {
      AddError(findings, WhereOf(d, "name"),
               Who(d) +
                   "with the sparkplug profile a device's name is its Sparkplug device id, "
                   "and \"" +
                   EscapeText(d.name) + "\" cannot be one: it " + problem);
    }
    if (d.map_path.empty()) {
      AddError(findings, WhereOf(d, "map"),
               Who(d) +
                   "the sparkplug profile needs a \"map\" for every device: its metrics "
                   "are the map's entries");
    }
  }
}

// The settings made whole; the site file's "mqtt" is where they are, --mqtt may name
// the broker.
bool CompleteSettings(const std::string& mqtt_url, const SitePlan& site, MqttSettings& settings,
                      std::vector<Finding>& findings) {
  // The order gives --mqtt the last word: the site file's section is read first, the URL is then
  // parsed into the same settings, and completing them comes last, when both sources are in.
  settings = MqttSettings{};
  if (!site.mqtt.isNull() && !ReadMqttSection(site.mqtt, site.folder, settings, findings)) {
    return false;
  }
  std::string error;
  if (!mqtt_url.empty() && !ParseMqttUrl(mqtt_url, settings, error)) {
    AddError(findings, "", "--mqtt: " + error);
    return false;
  }
  if (!CompleteMqttSettings(settings, error)) {
    AddError(findings, site.mqtt.isNull() ? "" : "mqtt", error);
    return false;
  }
  return true;
}

// Both files are checked even if the first fails, so one run can name both. The password is read
// into `password` here, while the key file is only checked.
void CheckSecrets(const MqttSettings& settings, std::string& password,
                  std::vector<Finding>& findings) {
  std::string error;
  if (!settings.password_file.empty() &&
      !ReadSecretFile(settings.password_file, "MQTT password file", password, error)) {
    AddError(findings, "mqtt.password_file", error);
  }
  if (!settings.key_file.empty() &&
      !CheckPrivateFile(settings.key_file, "MQTT client key file", error)) {
    AddError(findings, "mqtt.key_file", error);
  }
}

}  // namespace

std::optional<UplinkPlan> PlanUplink(const std::string& mqtt_url, const std::string& history_path,
                                     const SitePlan& site, std::vector<Finding>& findings) {
  if (site.mqtt.isNull() && mqtt_url.empty()) return std::nullopt;
  // The list may already hold the site's own findings. Remembering its length lets the end of this
  // function judge only what was added here.
  const std::size_t errors_before = findings.size();
  UplinkPlan plan;
  plan.history_path = history_path;
  const bool complete = CompleteSettings(mqtt_url, site, plan.settings, findings);
  // Needs only the device names, so it runs even when the settings are incomplete; the profile and
  // secret checks below rely on settings that are whole.
  CheckDeviceNames(site, findings);
  if (complete && plan.settings.profile == MqttProfile::kSparkplug) {
    if (history_path.empty()) {
      AddError(findings, "mqtt.profile",
               "the sparkplug profile needs --history: records go out from it, and the "
               "session's bdSeq is kept beside it (" +
                   std::string("<history>.sparkplug)"));
    }
    CheckSparkplugDevices(site, findings);
    plan.settings.host_version = HostVersion();
  }
  if (complete) CheckSecrets(plan.settings, plan.password, findings);
  // Runs for every device whatever failed before, so errors in maps and in remote control are
  // reported together with those of the broker settings.
  for (const DevicePlan& d : site.devices) {
    std::shared_ptr<const regmap::RegisterMap> map;
    if (!d.map_path.empty()) {
      regmap::RecordLayout layout;
      std::string error;
      // The module's layout comes first because the map is loaded against it. If the layout fails,
      // LoadRegisterMap is not called and `error` still says why the layout could not be read.
      map = LoadModuleLayout(d.module_path, layout, error)
                ? LoadRegisterMap(d.map_path, layout, error)
                : nullptr;
      // The plan's own check names a map that cannot be used.
      const std::string where = d.where.empty() ? "--map" : MemberPath(d.where, "map");
      // The path must be spelled as the plan's check spells it, "--map" for the command line's
      // device, or the same fault would be listed twice.
      if (!map && !HasErrorAt(findings, where)) AddError(findings, where, error);
    }
    if (!d.remote_control.empty() && history_path.empty()) {
      AddError(findings, WhereOf(d, "remote_control"),
               Who(d) +
                   "remote control over MQTT needs --history: every remote request is kept "
                   "there");
    }
    // Requests by name are resolved through the map and the module's controls; the
    // site's own check has said why when these cannot be read.
    std::shared_ptr<regmap::ControlTable> controls;
    if (map) {
      controls = std::make_shared<regmap::ControlTable>();
      std::string error;
      // A failure here adds no finding: the device keeps its map and goes into the plan with null
      // controls.
      if (!LoadModuleControls(d.module_path, *controls, error)) controls = nullptr;
    }
    // `map` is moved from here, so anything that needs it has to come before this line.
    plan.devices.push_back({d.name, d.data_id, d.remote_control, std::move(map), controls});
  }
  bool failed = false;
  // With 3 findings on entry and 5 now, only those at 3 and 4 are looked at. Warnings among them
  // do not stop the plan.
  for (std::size_t i = errors_before; i < findings.size(); ++i) {
    failed = failed || findings[i].severity == Finding::Severity::kError;
  }
  if (failed) return std::nullopt;
  return plan;
}

std::unique_ptr<Uplink> MakeUplink(UplinkPlan plan, Uplink::Reporter report) {
  return std::make_unique<Uplink>(std::move(plan.settings), std::move(plan.password),
                                  plan.history_path, std::move(plan.devices), std::move(report));
}

// The guard keeps a reference to `uplink`, which must therefore outlive it. With keep_bytes at
// 1000 the bound is 1000 + 250: at 1250 bytes used the broker's cursor still decides, at 1251 the
// size does. Without keep_bytes, or when the bytes cannot be counted, the cursor decides as well.
Retention::Guard UplinkRetentionGuard(const Uplink& uplink,
                                      std::optional<std::uint64_t> keep_bytes) {
  return [&uplink, keep_bytes](HistoryStore& store, uint32_t, int64_t latest_id) -> int64_t {
    if (keep_bytes) {
      std::uint64_t used = 0;
      std::string error;
      if (Retention::CountedBytes(store, used, error) && used > *keep_bytes + *keep_bytes / 4) {
        return latest_id - 1;  // the disk comes first; the uplink sees the gap and counts it
      }
    }
    return uplink.ForwardedThrough();
  };
}
