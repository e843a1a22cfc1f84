// qrxhost info: load the module, make and configure a device, print its settings and
// the module's controls.

#include <cstdio>

#include "commands.h"
#include "device_setup.h"
#include "host_controller.h"
#include "map_files.h"
#include "trace_output.h"

// Shows one module and its device without polling. The trace is routed and the configuration read
// before the module is loaded, and the device must accept that configuration in Init before its
// settings are read. A failure in any of these steps reports its reason and ends with kExitFailure
// before a line is printed.
int RunInfo(const HostOptions& o, const Reporter& report) {
  std::string error;
  if (!RouteTrace(o.trace_given ? o.trace : "", error)) {
    report(error);
    return kExitFailure;
  }
  Json::Value config;
  if (!ReadConfigFile(o.config_path, config, error)) {
    report(error);
    return kExitFailure;
  }
  // RunPoll passes its history writer and whether a store is open here; this command has neither,
  // so it passes null and false.
  auto controller = std::make_shared<HostController>(nullptr, false, report);
  ModuleDevice module_device = MakeDevice(o.module_path, error);
  if (!module_device.device) {
    report(error);
    return kExitFailure;
  }
  // Only a reference: module_device owns the device and must outlive every use below.
  QRXSPDevice& device = *module_device.device;
  if (!device.Init(controller, o.data_id, config)) {
    report("the device refused its configuration: " + device.ConfigError());
    return kExitFailure;
  }
  int result = 0, len = 0;
  device.DeviceIoControl(0, nullptr, 0, &result, sizeof(result), len);
  std::FILE* out = ProgramOutput();
  std::fprintf(out, "module:         %s\n", module_device.module->Path().c_str());
  std::fprintf(out, "device type:    %s\n", device.DeviceType().c_str());
  std::fprintf(out, "data id:        %u\n", device.DataId());
  std::fprintf(out, "bus address:    %u\n", device.Address());
  std::fprintf(out, "line:           %d baud, %d data bits, parity option %d, 1 stop bit\n",
               device.BaudRate(), device.DataBits(), device.PortOption());
  std::fprintf(out, "control result: %d\n", result);
  // A module copied without its controls file is still a module to show.
  regmap::ControlTable controls;
  // On failure the listing says "not known", the reason goes to the reporter, and the exit code
  // stays kExitOk.
  if (LoadModuleControls(module_device.module->Path(), controls, error)) {
    std::fprintf(out, "controls:\n%s", regmap::ControlListing(controls).c_str());
  } else {
    std::fprintf(out, "controls:       not known\n");
    report(error);
  }
  return kExitOk;
}
