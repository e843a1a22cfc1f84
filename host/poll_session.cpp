// qrxhost's main job: configure the device, hand back its cached record, run the
// control requests, then poll rounds until told to stop.

#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include "commands.h"
#include "device_setup.h"
#include "history.h"
#include "host_controller.h"
#include "line_driver.h"
#include "record_format.h"
#include "records_log.h"
#include "serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest millisecond:
// 1.2346 s gives 1234.6 + 0.5 = 1235.1, so 1235 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", s);
  return text;
}

// Everything one polled device needs, torn down in reverse: the device first,
// then its controller, then the stores the controller writes to.
struct Session {
  std::unique_ptr<HistoryStore> history;
  RecordsLog records;
  std::shared_ptr<HostController> controller;
  std::shared_ptr<SerialPort> port;
  ModuleDevice made;
  // Dereferences without a check, so it may be used only once SetUp has found `made.device`
  // non-null.
  QRXSPDevice& device() { return *made.device; }
};

// Builds the session in the order its parts depend on each other. A failure is reported here and
// ends the setup at once; what was already built is released when the caller's Session goes out of
// scope.
bool SetUp(const HostOptions& o, Session& s) {
  std::string error;
  Json::Value config;
  if (!ReadConfigFile(o.config_path, config, error)) {
    Report(error);
    return false;
  }
  // Without a history path `history` stays null; the controller is then given a null store and
  // HandBackCache does nothing.
  if (!o.history_path.empty()) {
    s.history = HistoryStore::Open(o.history_path, error);
    if (!s.history) {
      Report(error);
      return false;
    }
  }
  if (!o.records_path.empty() && !s.records.Open(o.records_path, error)) {
    Report(error);
    return false;
  }
  // The controller gets raw pointers to both stores, so they are opened before it is made and must
  // outlive it.
  s.controller = std::make_shared<HostController>(s.history.get(), &s.records, Report);
  s.made = MakeDevice(o.module_path, error);
  if (!s.made.device) {
    Report(error);
    return false;
  }
  if (!s.device().Init(s.controller, o.data_id, config)) {
    Report("the device refused its configuration" +
           (o.config_path.empty() ? std::string() : " " + o.config_path) + ": " +
           s.device().ConfigError());
    return false;
  }
  // The line settings come from the device itself, so they can be asked for only after Init has
  // accepted the configuration.
  const LineSettings line{s.device().BaudRate(), s.device().DataBits(), s.device().PortOption()};
  s.port = std::make_shared<SerialPort>(o.port_path, line, Report);
  s.device().AttachPort(s.port);
  if (!s.port->Open()) {
    Report("cannot start: " + s.port->LastError());
    return false;
  }
  return true;
}

// Hands every record cached for the device back to it; each is published at once.
void HandBackCache(const HostOptions& o, Session& s) {
  if (!s.history) return;
  std::string error;
  const std::vector<int> record_ids = s.history->CachedRecordIds(o.data_id, error);
  if (!error.empty()) Report("cannot read the cached records: " + error);
  for (int record_id : record_ids) {
    auto cached = s.history->LoadCache(o.data_id, record_id, error);
    // A record that cannot be loaded is passed over, so it does not keep the remaining ones from
    // being handed back.
    if (!cached) {
      if (!error.empty()) Report("cannot read the cached record: " + error);
      continue;
    }
    const std::string what = "cached record " + std::to_string(record_id) + " (" +
                             std::to_string(cached->size()) + " bytes)";
    // The size is checked first, and the `||` then skips the call, so the cast to int never
    // shortens a large size.
    if (cached->size() > static_cast<std::size_t>(INT_MAX) ||
        !s.device().LoadFromCache(cached->data(), static_cast<int>(cached->size()))) {
      Report("the device refused its " + what + "; it is left as it is");
      continue;
    }
    Report("handed the " + what + " back to the device");
  }
}

// Runs one control request; true when the device acknowledged it.
bool RunControl(const ControlRequest& request, Session& s, LineDriver& line) {
  QRXSPDevice& device = s.device();
  // `word` starts at -1 so that a call which leaves it untouched cannot pass for the 1 that means
  // recognised.
  int word = -1, ret_len = 0;
  const int rc = request.json.size() > static_cast<std::size_t>(INT_MAX)
                     ? -1
                     : device.DeviceIoControl(request.code, request.json.data(),
                                              static_cast<int>(request.json.size()), &word,
                                              sizeof(word), ret_len);
  int result = -1;
  std::string outcome;
  if (rc == -1) {
    outcome = "the device rejected the request text";
  } else if (ret_len != sizeof(word) || word != 1) {
    outcome = "the device did not recognise the request";
  } else {
    // The predicate never signals completion: whether the control succeeded is read from the
    // device below, not from how the drive ended.
    const ExchangeEnd end = line.Drive(device, *s.port, [] { return false; });
    if (end != ExchangeEnd::kRefused) device.Reset();
    int readback_len = 0;
    // Code 0 without input reads the result of the control: 1 is acknowledged, 3 refused. These
    // two take precedence over `end`, which only helps to word the remaining cases.
    device.DeviceIoControl(0, nullptr, 0, &result, sizeof(result), readback_len);
    outcome = result == 1   ? "acknowledged by the device"
              : result == 3 ? "refused by the device"
              : end == ExchangeEnd::kStopped
                  ? "interrupted before the device answered"
                  : "not answered within " + Seconds(line.Timeout().count() / 1000.0);
  }
  Report("control " + std::to_string(request.code) + " " + request.json + ": " + outcome);
  // Rejected and unrecognised requests are logged too, with result -1. A failed write is reported
  // but does not change the return value, which speaks for the device alone.
  if (!s.records.WriteLine(
          ControlJsonLine(request.code, request.json, result, LocalTimeText(std::time(nullptr))))) {
    Report("cannot write to the records file");
  }
  return result == 1;
}

// There is no default case, so a compiler can warn when ExchangeEnd gains a value without a text
// here.
const char* Abandoned(ExchangeEnd end) {
  switch (end) {
    case ExchangeEnd::kRefused:
      return "the driver refused an answer (wrong handshake, checksum or overflow)";
    case ExchangeEnd::kSilent:
      return "no answer in time";
    case ExchangeEnd::kVanished:
      return "the port is gone";
    case ExchangeEnd::kStopped:
      return "interrupted";
    case ExchangeEnd::kDone:
      break;
  }
  return "";
}

// One poll round; true when it completed with a record.
bool RunRound(std::uint64_t number, Session& s, LineDriver& line) {
  QRXSPDevice& device = s.device();
  const auto start = Clock::now();
  // The count is taken before RefreshStatus so that a record published from then on counts for
  // this round: with 7 published before, the drive is told to end as soon as the controller shows
  // 8.
  const std::uint64_t published = s.controller->Published();
  device.RefreshStatus();
  // With the port closed the line is not driven at all; the round is abandoned below like any
  // other failed one.
  const ExchangeEnd end =
      s.port->IsOpen()
          ? line.Drive(device, *s.port, [&] { return s.controller->Published() > published; })
          : ExchangeEnd::kVanished;
  const std::string took = Seconds(SecondsSince(start));
  if (end == ExchangeEnd::kDone) {
    Report("round " + std::to_string(number) + " completed in " + took);
    return true;
  }
  // The step is read before Reset so that the message tells where the exchange got stuck.
  const int step = device.Step();
  device.Reset();
  Report("round " + std::to_string(number) + " abandoned after " + took + " at step " +
         std::to_string(step) + ": " + Abandoned(end));
  return false;
}

}  // namespace

int RunPoll(const HostOptions& o) {
  // Declared first and so destroyed last, after the driver that was built with it.
  StopSignals signals;
  Session s;
  if (!SetUp(o, s)) return kExitFailure;
  LineDriver line(signals, Millis(o.timeout_s));

  HandBackCache(o, s);
  bool controls_acknowledged = true;
  for (const ControlRequest& request : o.controls) {
    // Controls left over after a stop are neither run nor counted as refused.
    if (StopSignals::Requested()) break;
    if (!RunControl(request, s, line)) controls_acknowledged = false;
  }

  std::uint64_t completed = 0, abandoned = 0, number = 0;
  auto next_start = Clock::now();
  // The limit counts completed rounds only: with a limit of 3 and one round abandoned, four are
  // run. An empty limit runs until a stop.
  while (!StopSignals::Requested() && (!o.rounds || completed < *o.rounds)) {
    if (!line.SleepUntil(next_start)) break;
    // The interval runs from start to start. With 5 s, a round of 2 s is followed by a wait of 3
    // s, and one of 7 s by the next round at once. Counting from now, not from the previous
    // `next_start`, keeps late rounds from being made up in a burst.
    next_start = Clock::now() + Millis(o.interval_s);
    if (RunRound(++number, s, line)) {
      ++completed;
    } else {
      ++abandoned;
    }
  }
  if (number > 0 || StopSignals::Requested()) {
    Report(std::to_string(completed) + " rounds completed, " + std::to_string(abandoned) +
           " abandoned" + (StopSignals::Requested() ? "; stopped by signal" : ""));
  }
  std::fflush(stdout);
  // A store failure outranks a refused control in the exit code.
  if (s.controller->StoreFailures() > 0) return kExitFailure;
  return controls_acknowledged ? kExitOk : kExitControlRefused;
}
