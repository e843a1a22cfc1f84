// qrxhost's main job: configure the devices, hand back their cached records,
// run the control requests, then poll rounds until told to stop.

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "command_line_plan.h"
#include "commands.h"
#include "control_audit.h"
#include "control_listing.h"
#include "control_records.h"
#include "control_socket.h"
#include "device_link.h"
#include "device_setup.h"
#include "file_guard.h"
#include "history.h"
#include "history_writer.h"
#include "host_controller.h"
#include "map_files.h"
#include "metrics_recorder.h"
#include "module_controls.h"
#include "numbers.h"
#include "once_verdict.h"
#include "poll_loop.h"
#include "records_log.h"
#include "service_notify.h"
#include "site.h"
#include "start_check.h"
#include "stop_signals.h"
#include "trace_output.h"
#include "trace_sink.h"
#include "uplink_loop.h"
#include "uplink_setup.h"
#include "web_audit_source.h"
#include "web_console.h"
#include "web_controls.h"
#include "web_json.h"

namespace {

// The history database's bytes on disk, its write-ahead log included; none when it is
// not there. A stat or two: cheap enough on the loop.
std::optional<std::uint64_t> HistoryBytes(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
  struct stat wal {};
  if (stat((path + "-wal").c_str(), &wal) == 0) bytes += static_cast<std::uint64_t>(wal.st_size);
  return bytes;
}

using Clock = std::chrono::steady_clock;

// A stop leaves the writer this long to commit what is queued, so that the host ends
// within about a second even when another program holds the database locked.
constexpr std::chrono::milliseconds kWriterStopBound{800};

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Hands the device's cached record back to it; it is published at once, marked as the
// cache. Only the device's own record kind (`record_id`, from its module's layout) is its
// cache: rows under other identifiers (kept by older hosts) are left alone.
void HandBackCache(HistoryStore* history, HostController& controller, const DevicePlan& plan,
                   int record_id, QRXSPDevice& device, const Reporter& report) {
  if (history == nullptr) return;
  const std::string who = "device \"" + plan.name + "\": ";
  std::string error;
  auto cached = history->LoadCache(plan.data_id, record_id, error);
  if (!cached) {
    if (!error.empty()) report(who + "the cached record is not handed back: " + error);
    return;
  }
  const std::string what = "cached record " + std::to_string(record_id) + " (" +
                           Counted(cached->size(), "byte", "bytes") + ")";
  if (!controller.HandBackCache(device, *cached)) {
    report(who + "the device refused its " + what + "; it is left as it is");
    return;
  }
  LogInfo("handed the " + what + " back to device \"" + plan.name + "\"");  // routine
}

// What a device's records hold, for the web console: its layout and its map (null: none).
struct RecordShape {
  regmap::RecordLayout layout;
  std::shared_ptr<const regmap::RegisterMap> map;
};
using RecordShapes = std::map<std::string, RecordShape>;

// The record layout beside the device's module tells which record is the device's own
// (its cache) and what a register map is checked against; its record lines then carry
// the map's values. A module without a layout polls as before, with no cache and no map.
bool AttachLayout(const DevicePlan& plan, const LoadedModule& module, const QRXVDevice& device,
                  HostController& controller, std::optional<int>& cache_record_id,
                  NamedControlTargets& named, RecordShapes& shapes, std::string& error) {
  regmap::RecordLayout layout;
  if (!LoadModuleLayout(module.Path(), layout, error)) {
    if (plan.map_path.empty()) {
      LogWarning("device \"" + plan.name + "\": its records are not cached: " + error);
      error.clear();
      return true;
    }
    error = "device \"" + plan.name + "\": " + error;
    return false;
  }
  cache_record_id = layout.record_id;
  controller.SetCacheRecordId(device, layout.record_id);
  shapes[plan.name].layout = layout;
  if (plan.map_path.empty()) return true;
  auto map = LoadRegisterMap(plan.map_path, layout, error);
  if (!map) {
    error = "device \"" + plan.name + "\": " + error;
    return false;
  }
  shapes[plan.name].map = map;
  NamedControlTarget target{map, {}};
  std::string why_not;
  if (LoadModuleControls(module.Path(), target.controls, why_not)) {
    named[plan.name] = std::move(target);
  }
  controller.SetRecordValues(device, std::make_unique<regmap::RecordValues>(std::move(map)));
  return true;
}

// The timing the plan gives the device, the defaults where it gives none. --once is one
// round per device and its verdict, so no device is given up.
DeviceTiming TimingOf(const DevicePlan& plan, bool once) {
  DeviceTiming timing;
  if (plan.timing.interval_s) timing.interval = Millis(*plan.timing.interval_s);
  timing.timeout = Millis(plan.timing.timeout_s.value_or(kDefaultTimeoutSeconds));
  if (!once) timing.max_failures = plan.timing.max_failures;
  return timing;
}

// `once`: the site file's controls are not queued (--once only polls).
bool AddDevices(const SitePlan& site, bool once, HistoryStore* history,
                const std::shared_ptr<HostController>& controller, PollLoop& loop,
                NamedControlTargets& named, RecordShapes& shapes, const Reporter& report) {
  ModuleCache modules;
  for (const DevicePlan& plan : site.devices) {
    std::string error;
    auto module = modules.Get(plan.module_path, error);
    if (!module) {
      report(error);
      return false;
    }
    ModuleDevice module_device = ModuleDevice::Create(std::move(module), error);
    if (!module_device.device) {
      report(error);
      return false;
    }
    // The device's own controller, through which the loop learns that its round is done.
    auto link = std::make_shared<DeviceLink>(*controller);
    if (!module_device.device->Init(link, plan.data_id, plan.config)) {
      report("device \"" + plan.name +
             "\" refused its configuration: " + module_device.device->ConfigError());
      return false;
    }
    controller->SetDeviceName(*module_device.device, plan.name);
    std::optional<int> cache_record_id;
    if (!AttachLayout(plan, *module_device.module, *module_device.device, *controller,
                      cache_record_id, named, shapes, error)) {
      report(error);
      return false;
    }
    if (cache_record_id) {
      HandBackCache(history, *controller, plan, *cache_record_id, *module_device.device, report);
    }
    const auto port = site.ports.find(plan.port_path);
    if (!loop.AddDevice(
            plan.name, plan.port_path, port == site.ports.end() ? PortPlan{} : port->second,
            std::move(module_device), std::move(link),
            once ? std::vector<ControlRequest>{} : plan.controls, TimingOf(plan, once), error)) {
      report(error);
      return false;
    }
  }
  return true;
}

// The plan, checked as `qrxhost check` checks it; false when it has errors.
bool PlanAndCheck(const HostOptions& o, StartPlan& plan, const Reporter& report) {
  std::vector<Finding> findings;
  CheckBeforeStart(o, plan, findings);
  ReportFindings(o.site_path.empty() ? "qrxhost" : o.site_path, findings);
  if (!HasErrors(findings)) return true;
  report("nothing is polled until the errors above are mended (qrxhost check tells them)");
  return false;
}

// The files the host writes, checked against what is at their paths and the files it
// reads or keeps, before anything is opened.
bool CheckOutputFiles(const HostOptions& o, std::string& error) {
  std::vector<NamedFile> appended;
  if (o.records_path != "-") appended.push_back({"--records", o.records_path});
  if (o.trace_given && o.trace != "off") appended.push_back({"--trace", o.trace});
  const std::vector<NamedFile> kept = {{"--site", o.site_path},
                                       {"--history", o.history_path},
                                       {"--config", o.config_path},
                                       {"--map", o.map_path}};
  return CheckOutputFiles(appended, {{"--metrics", o.metrics_path}}, kept, error);
}

// --once silences the trace unless --trace says where it goes.
std::string TraceDestination(const HostOptions& o) {
  if (o.trace_given) return o.trace;
  return o.once ? "off" : "";
}

// Takes the history writer's news at the end of every round.
class NewsAtRoundEnd : public LoopObserver {
 public:
  explicit NewsAtRoundEnd(WriterWatch& watch) : watch_(watch) {}
  void OnRoundEnd(const RoundEnd& /*end*/) override { watch_.TakeNews(); }

 private:
  WriterWatch& watch_;
};

// The loop stops for a stop signal, and when the records file can no longer be written.
class StopOrOutputFailure : public StopRequest {
 public:
  StopOrOutputFailure(const StopSignals& signals, const WriterWatch& watch)
      : signals_(signals), watch_(watch) {}
  bool Requested() const override { return signals_.Requested() || watch_.RecordsFailed(); }
  int WakeFd() const override { return signals_.WakeFd(); }

 private:
  const StopSignals& signals_;
  const WriterWatch& watch_;
};

// The command line's history settings, else the site file's, else the defaults.
HistoryWriterOptions WriterOptions(const HostOptions& o, const HistoryPlan& site) {
  HistoryWriterOptions options;
  if (const auto window = o.commit_window_s ? o.commit_window_s : site.commit_window_s) {
    options.commit_window = Millis(*window);
  }
  options.retention.keep_days = o.keep_days ? o.keep_days : site.keep_days;
  options.retention.keep_bytes = o.keep_bytes ? o.keep_bytes : site.keep_bytes;
  return options;
}

// The control command's own exchange: only its device, only its controls.
bool KeepSoleDevice(const HostOptions& o, SitePlan& site, std::string& error) {
  if (o.sole_device.empty()) return true;
  for (DevicePlan& plan : site.devices) {
    if (plan.name != o.sole_device) continue;
    plan.controls = o.controls;
    DevicePlan sole = std::move(plan);
    site.devices = {std::move(sole)};
    return true;
  }
  error = o.site_path + ": no device \"" + EscapeText(o.sole_device) + "\"";
  return false;
}

// The control socket's path: --control-socket, else the service manager's runtime
// directory (its first, when it names several); empty: no socket.
std::string ControlSocketPath(const HostOptions& o) {
  if (o.once) return "";  // --once only polls
  if (o.control_socket_given) return o.control_socket == "off" ? "" : o.control_socket;
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (runtime == nullptr || *runtime == '\0') return "";
  const std::string first(runtime, std::strcspn(runtime, ":"));
  return first.empty() ? "" : first + "/control.sock";
}

// The host's own user, root and the members of the group "qrx" may control it; the group
// is looked up once, at start.
PeerPolicy LocalControlPolicy() {
  PeerPolicy policy;
  policy.own_uid = geteuid();
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r("qrx", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    policy.group = found->gr_gid;
  }
  return policy;
}

// The local control path on the loop, its requests queued on the devices' lines like the
// broker's and audited where the broker's are.
class LocalControl {
 public:
  LocalControl(PollLoop& loop, std::vector<std::string> devices, NamedControlTargets named,
               ControlAudit& audit)
      : named_(std::move(named)),
        socket_(
            loop.Events(), LocalControlPolicy(), std::move(devices), LogWarning,
            [&audit](AuditJob job) { audit.Audit(std::move(job)); }, ControlSocket::Limits{}) {
    socket_.SetControlSink([&loop](const std::string& device, ControlRequest request,
                                   ControlSocket::ControlDone done) {
      return loop.QueueControlFor(device, std::move(request), std::move(done));
    });
    socket_.SetNameResolver([this](const LocalRequest& r, ControlRequest& control,
                                   std::string& reason) { return Resolve(r, control, reason); });
  }
  /// Creates the socket; before any thread starts, for the umask it is made under.
  bool Listen(const std::string& path, std::string& error) {
    if (!socket_.Listen(path, error)) return false;
    LogInfo("listening for local control requests on " + EscapeText(path));
    return true;
  }
  /// Answers what still waits and removes the socket.
  void Stop() { socket_.Stop(); }

 private:
  // A request by name, through the device's map, then checked as every request is.
  bool Resolve(const LocalRequest& r, ControlRequest& control, std::string& reason) const {
    int byte = 0;
    return ResolveNamedFor(named_, r.device, r.name, r.value_text, control, byte, reason);
  }

  const NamedControlTargets named_;
  ControlSocket socket_;
};

}  // namespace

int RunPoll(const HostOptions& o, const Reporter& report) {
  DropDiscardedTrace();  // the module's trace on /dev/null is not even formatted
  StopSignals signals;
  // A stop during setup (a FIFO without a writer named as a file, say) interrupts the call
  // that waits: the stop is what the user is told of, not the interrupted call.
  const Reporter setup_report = [&](const std::string& message) {
    if (!signals.Requested()) report(message);
  };
  const auto fail = [&] {
    if (!signals.Requested()) return kExitFailure;
    LogInfo("stopped by signal before polling began");  // what was asked for
    return kExitOk;
  };
  const auto wall_start = Clock::now();
  const double cpu_start = CpuSeconds();
  std::string error;
  if (!CheckOutputFiles(o, error) || !RouteTrace(TraceDestination(o), error)) {
    setup_report(error);
    return fail();
  }
  StartPlan start;
  if (!PlanAndCheck(o, start, setup_report)) return fail();
  if (!KeepSoleDevice(o, start.site, error)) {
    setup_report(error);
    return fail();
  }
  const SitePlan& plans = start.site;
  if (plans.devices.empty()) {
    LogInfo("site file " + o.site_path + " names no devices: nothing to poll");
    NotifySystemd("READY=1\nSTATUS=the site file names no devices: nothing to poll");
    return kExitOk;
  }
  std::unique_ptr<HistoryStore> history;
  if (!o.history_path.empty()) {
    history = HistoryStore::Open(o.history_path, error);
    if (!history) {
      setup_report(error);
      return fail();
    }
  }
  std::unique_ptr<RecordsLog> records;
  if (!o.records_path.empty()) {
    records = std::make_unique<RecordsLog>();
    if (!records->Open(o.records_path, error)) {
      setup_report(error);
      return fail();
    }
  }
  // Checked before any port is touched; it connects once the lines are open.
  std::unique_ptr<Uplink> uplink =
      start.uplink ? MakeUplink(std::move(*start.uplink), report) : nullptr;
  // The store is the writer's from here on; until the writer starts, the cache is read
  // from it here, before any record is queued.
  HistoryStore* const store = history.get();
  const HistoryWriterOptions writer_options = WriterOptions(o, plans.history);
  HistoryWriter writer(std::move(history), std::move(records), writer_options, report);
  auto controller = std::make_shared<HostController>(&writer, store != nullptr, report);
  LoopOptions options;
  options.rounds = o.once ? std::optional<std::uint64_t>(1) : o.rounds;
  options.name_devices = !o.site_path.empty();  // each device's timing is its plan's
  options.read = o.read_watch ? ReadMode::kWatch : ReadMode::kLearned;
  // The loop's own lines are abandoned rounds, port trouble and control outcomes.
  PollLoop loop(options, LogWarning);  // destroyed first: devices go first
  loop.ReportCompletedTo(LogDebug, [] { return Log::Enabled(LogLevel::kDebug); });
  ControlRecords control_records(writer, LogWarning);
  loop.Observe(control_records);
  NamedControlTargets named;
  RecordShapes shapes;
  if (!AddDevices(plans, o.once, store, controller, loop, named, shapes, setup_report)) {
    return fail();
  }
  std::vector<std::string> names;
  for (const DevicePlan& plan : plans.devices) names.push_back(plan.name);
  const NamedControlTargets named_controls = named;  // the local control path takes `named`
  std::unique_ptr<LocalControl> local;
  const std::string socket_path = ControlSocketPath(o);
  const bool web_served = !o.http_listen.empty() || !plans.http.listen.empty();
  // The local socket's and the web console's controls, audited where the broker's are.
  ControlAudit control_audit(uplink.get(),
                             socket_path.empty() && !web_served ? "" : o.history_path);
  if (!socket_path.empty()) {
    local = std::make_unique<LocalControl>(loop, names, std::move(named), control_audit);
    if (!local->Listen(socket_path, error)) {
      setup_report(error);
      return fail();
    }
  }
  WriterWatch watch(writer, loop.Events());
  // Retention keeps every row the broker has not acknowledged yet.
  if (uplink) {
    writer.AddRetentionGuard(UplinkRetentionGuard(*uplink, writer_options.retention.keep_bytes));
  }
  if (!writer.Start(error) || !watch.Start(error) || !control_audit.Start(error)) {
    setup_report(error);
    return fail();
  }
  if (!loop.OpenLines(error)) {
    setup_report(error);
    return fail();
  }

  std::unique_ptr<UplinkOnLoop> on_loop;
  std::int64_t last_row = 0;  // the highest history row committed while the uplink runs
  if (uplink) {
    if (!uplink->Start(error)) {
      setup_report(error);
      return fail();
    }
    on_loop = std::make_unique<UplinkOnLoop>(*uplink, loop);
    // Rows the writer committed are handed to the uplink at once, with their contents.
    watch.OnCommitted([&uplink, &last_row](const std::vector<CommittedRow>& rows) {
      for (const CommittedRow& row : rows) last_row = std::max(last_row, row.id);
      uplink->NoteCommitted(rows);
    });
  }

  // Without an uplink nothing waits for a commit: the writer's news is taken as each round
  // ends, before the metrics are written, rather than on a wake-up of its own per commit.
  NewsAtRoundEnd news_at_round_end(watch);
  if (!uplink) {
    writer.NotifyEachCommit(false);
    loop.Observe(news_at_round_end);
  }

  const StopOrOutputFailure stop(signals, watch);
  OnceVerdict once(names, stop);
  if (o.once) loop.Observe(once);
  std::unique_ptr<MetricsWriter> metrics;
  std::unique_ptr<MetricsRecorder> recorder;
  if (!o.metrics_path.empty()) {
    metrics = std::make_unique<MetricsWriter>(o.metrics_path, o.history_path);
    std::vector<PortLabels> ports;
    for (const DevicePlan& plan : plans.devices) {
      ports.push_back(LabelsOfPort(plan.port_written, plan.port_path));
    }
    recorder = std::make_unique<MetricsRecorder>(loop, *metrics, &watch, std::move(ports));
    loop.Observe(*recorder);
    recorder->Publish();  // every device at zero before its first round
  }
  std::unique_ptr<WebControls> web_controls;
  std::unique_ptr<WebConsole> web;
  if (web_served) {
    std::vector<std::string> ports;
    for (const DevicePlan& plan : plans.devices) ports.push_back(plan.port_path);
    WebSources sources;
    sources.version = QRX_VERSION;
    std::vector<std::string> controls;  // each device's, as its console lists them
    for (const DevicePlan& plan : plans.devices) {
      const auto target = named_controls.find(plan.name);
      controls.push_back(target == named_controls.end()
                             ? "[]"
                             : ControlsJson(*target->second.map, target->second.controls,
                                            AllowedNames(plan.remote_control)));
    }
    if (!o.history_path.empty()) {
      sources.history_path = o.history_path;
      sources.audit = ReadWebAudit;
      const RetentionLimits keep = writer_options.retention;
      sources.history_json = [path = o.history_path, keep] {
        return HistoryJson(path, HistoryBytes(path), keep.keep_days, keep.keep_bytes);
      };
    }
    if (uplink) {
      sources.uplink_json = [&uplink, &last_row] {
        // Row ids count from 1: neither side is negative, so the difference cannot wrap.
        const std::int64_t forwarded = std::max<std::int64_t>(uplink->ForwardedThrough(), 0);
        const std::uint64_t backlog =
            last_row > forwarded ? static_cast<std::uint64_t>(last_row - forwarded) : 0;
        return UplinkJson(uplink->Connected(), backlog);
      };
    }
    if (metrics) sources.metrics = [&metrics] { return metrics->Text(); };
    sources.controls_json = [controls](std::size_t device) {
      return device < controls.size() ? controls[device] : std::string("[]");
    };
    std::vector<WebControls::Device> allowed;
    for (const DevicePlan& plan : plans.devices) {
      allowed.push_back({plan.name, AllowedNames(plan.remote_control)});
    }
    web_controls = std::make_unique<WebControls>(
        loop, std::move(allowed), named_controls, LogWarning,
        [&control_audit](AuditJob job) { control_audit.Audit(std::move(job)); });
    sources.control = [&web_controls](const WebControlRequest& request, WebControlDone done) {
      web_controls->Run(request, std::move(done));
    };
    web = std::make_unique<WebConsole>(loop, ports, std::move(sources));
    for (std::size_t i = 0; i < plans.devices.size(); ++i) {
      const auto shape = shapes.find(plans.devices[i].name);
      if (shape != shapes.end()) web->SetRecordShape(i, shape->second.layout, shape->second.map);
    }
    const std::string root = !o.http_root.empty()       ? o.http_root
                             : !plans.http.root.empty() ? plans.http.root
                                                        : DefaultWebRoot();
    if (!web->Start(o.http_listen.empty() ? plans.http.listen : o.http_listen,
                    WebAccess{plans.http.users_file, plans.http.cert_file, plans.http.key_file},
                    root, error)) {
      setup_report(error);
      return fail();
    }
    loop.Observe(*web);
    controller->WatchRecords(
        [&web](const std::string& device, int record_id, const unsigned char* bytes,
               unsigned int len) { web->NoteRecord(device, record_id, bytes, len); });
  }
  ServiceNotifier notifier(names, NotifySystemd);
  loop.Observe(notifier);
  notifier.FeedWatchdog(loop.Events(), SystemdWatchdogInterval());
  notifier.Ready();  // every line there is open and every device configured
  loop.Run(o.once ? static_cast<const StopRequest&>(once) : stop);

  notifier.Stopping();
  if (web) {
    controller->WatchRecords(nullptr);
    web->Stop();
    web_controls->Stop();
  }
  if (local) local->Stop();  // before the uplink, which writes its audit entries
  control_audit.Stop();
  controller->Flush();
  const WriterStopOutcome stopped = writer.Stop(kWriterStopBound);
  watch.TakeNews();
  // What the last rounds stored goes out before the end, within a bound.
  if (on_loop) {
    on_loop->Finish(signals.Requested() ? std::chrono::milliseconds(500)
                                        : std::chrono::milliseconds(3000));
  }
  if (recorder) recorder->Publish();  // with the history as the writer left it
  loop.ReportSummary(CpuSeconds() - cpu_start,
                     std::chrono::duration<double>(Clock::now() - wall_start).count(), LogInfo);
  LogDebug(loop.WakeSummary());  // set against the floor's figures by bench-floor.sh
  if (!stopped.finished) {
    report("history: the writer did not finish within " + std::to_string(kWriterStopBound.count()) +
           " ms; " + Counted(stopped.not_committed, "record", "records") +
           " may not be stored, and their lines are not written");
  }
  if (watch.NotStored() > 0) {
    report("history: " + std::to_string(watch.NotStored()) + " of " +
           Counted(watch.NotStored() + watch.Committed(), "record was", "records were") +
           " not stored (their lines say \"stored\": false)");
  }
  if (watch.RecordsFailed()) report("stopped: the records file cannot be written");
  if (metrics) {
    metrics->Finish();  // writes what it was last handed
    if (!metrics->Error().empty()) report(metrics->Error());
  }
  if (signals.Requested()) LogInfo("stopped by signal");  // what was asked for
  std::fflush(stdout);
  if (o.once) {
    for (const std::string& line : once.Lines()) {
      std::fprintf(ProgramOutput(), "%s\n", line.c_str());
    }
    std::fflush(ProgramOutput());
  }
  if (controller->StoreFailures() > 0 || watch.NotStored() > 0 || watch.RecordsFailed() ||
      !stopped.finished || stopped.not_committed > 0) {
    return kExitFailure;
  }
  if (loop.ControlOutcomeUnknown()) return kExitControlUnknown;
  if (loop.GivenUp() > 0) return kExitDeviceGivenUp;
  if (!loop.ControlsAcknowledged()) return kExitControlRefused;
  return o.once && !once.AllAnswered() ? kExitNotAnswered : kExitOk;
}
