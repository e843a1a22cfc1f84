/*
 * Turns the host's options and site plan into a ready uplink, and supplies the guard that ties
 * history retention to the uplink's progress. Settings, device names, secret files and register
 * maps are checked in turn, and the first failure ends the setup with its reason in error. A null
 * result with an empty error means that MQTT was not asked for.
 */
#include "uplink_setup.h"

#include "history.h"
#include "map_files.h"

namespace {

bool CheckDeviceNames(const SitePlan& site, std::string& error) {
  for (const DevicePlan& d : site.devices) {
    if (!IsTopicLevel(d.name)) {
      error = "device \"" + d.name +
              "\": with MQTT a device's name is a topic level: it needs 1 to 256 bytes of UTF-8 "
              "without '/', '+' or '#'";
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<Uplink> MakeUplink(const HostOptions& options, const SitePlan& site,
                                   Uplink::Reporter report, std::string& error) {
  error.clear();
  if (!site.mqtt && options.mqtt_url.empty()) return nullptr;
  // The site's settings are the base and the command line's URL is parsed into them, so completing
  // and checking must wait until both are in.
  MqttSettings settings = site.mqtt.value_or(MqttSettings{});
  if (!options.mqtt_url.empty() && !ParseMqttUrl(options.mqtt_url, settings, error)) {
    error = "--mqtt: " + error;
    return nullptr;
  }
  if (!CompleteMqttSettings(settings, error) || !CheckDeviceNames(site, error)) return nullptr;
  std::string password;
  if (!settings.password_file.empty() &&
      !ReadSecretFile(settings.password_file, "MQTT password file", password, error)) {
    return nullptr;
  }
  if (!settings.key_file.empty() &&
      !CheckPrivateFile(settings.key_file, "MQTT client key file", error)) {
    return nullptr;
  }
  bool remote = false;
  std::vector<Uplink::Device> devices;
  for (const DevicePlan& d : site.devices) {
    std::shared_ptr<const regmap::RegisterMap> map;
    if (!d.map_path.empty()) {
      regmap::RecordLayout layout;
      map = LoadModuleLayout(d.module_path, layout, error)
                ? LoadRegisterMap(d.map_path, layout, error)
                : nullptr;
      // A failed layout and a failed map both end up null here; a device without a map path skips
      // this block and keeps a null map.
      if (!map) {
        error = "device \"" + d.name + "\": " + error;
        return nullptr;
      }
    }
    devices.push_back({d.name, d.data_id, d.remote_control, std::move(map)});
    remote = remote || !d.remote_control.empty();
  }
  if (remote && options.history_path.empty()) {
    error = "remote control over MQTT needs --history: every remote request is kept there";
    return nullptr;
  }
  return std::make_unique<Uplink>(std::move(settings), std::move(password), options.history_path,
                                  std::move(devices), std::move(report));
}

// The guard holds the uplink by reference, so the uplink must outlive it. With keep_bytes at 1000
// the margin ends at 1250: up to there, or when the size cannot be read, the uplink's cursor is
// returned; from 1251 on, latest_id - 1.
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
