/*
 * Joins a running poll loop to the web server through a board of device states. The constructor
 * fills the board from the loop's schedule and hands it to the server, with default sources for
 * whatever the caller left unset. Register maps are set next, then the server starts listening.
 * From then on records and round ends are written to the board first and announced to the server
 * second. Devices are known by their index in the schedule, which the board, the record shapes and
 * the cached quantiles share.
 */
#include "web_console.h"

#include <sys/stat.h>

#include <chrono>

#include "device_setup.h"
#include "log.h"
#include "web_json.h"

namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double Seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

bool IsFolder(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as one.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// IPv6 hosts get brackets so that a port can follow: "::1" becomes "[::1]", and its colons stay
// apart from the port's.
std::string HostText(const ListenAddress& address) {
  return address.ipv6 ? "[" + address.host + "]" : address.host;
}

}  // namespace

std::string PlainHttpWarning(const ListenAddress& address, bool tls) {
  if (tls || address.loopback) return {};
  return "http: the web console is served over plain HTTP on " + HostText(address) +
         ", which is not a loopback address: passwords, sessions and controls cross the network "
         "unencrypted; give the site file's \"http\" a \"cert_file\" and a \"key_file\" to "
         "serve HTTPS";
}

std::string DefaultWebRoot() {
  const std::string dir = ProgramDirectory();
  for (const std::string& candidate : {dir + "/../share/qrx-tq8031/web", dir + "/../web"}) {
    if (IsFolder(candidate)) return candidate;
  }
  // Returned without a look at the disk; Start copes with a folder that is not there.
  return "/usr/share/qrx-tq8031/web";
}

std::vector<BoardDevice> WebConsole::DevicesOf(const PollLoop& loop,
                                               const std::vector<std::string>& ports) {
  const Scheduler& s = loop.Schedule();
  std::vector<BoardDevice> devices;
  for (std::size_t i = 0; i < s.DeviceCount(); ++i) {
    BoardDevice d;
    d.name = s.Stats(i).name;
    // A list shorter than the schedule is allowed: the devices past its end show their line's path
    // as port.
    d.port = i < ports.size() ? ports[i] : loop.LinePath(s.LineOf(i));
    d.line = loop.LinePath(s.LineOf(i));
    d.timeout_s = Seconds(s.Timing(i).timeout);
    d.interval_s = Seconds(s.Timing(i).interval);
    devices.push_back(std::move(d));
  }
  return devices;
}

WebConsole::WebConsole(PollLoop& loop, const std::vector<std::string>& ports, WebSources sources)
    : loop_(loop), board_(DevicesOf(loop, ports)), shapes_(board_.Entries().size()) {
  if (!sources.record_members) {
    sources.record_members = [this](std::size_t device) { return RecordMembers(device); };
  }
  if (!sources.turnaround) {
    // Every stream's event and every answer shows the quantiles, which walk the device's
    // histogram: worked out again only when a turnaround was added since.
    turnaround_.resize(board_.Entries().size());
    sources.turnaround = [this, &loop](std::size_t device, double& median, double& p99) {
      const TurnaroundStats& t = loop.Schedule().Turnaround(device);
      if (t.Count() == 0 || device >= turnaround_.size()) return false;
      Quantiles& q = turnaround_[device];
      // A new entry's count is 0, which the check above has ruled out for `t`, so the first call
      // computes. 2500 microseconds become 2.5 ms.
      if (q.count != t.Count()) {
        q.count = t.Count();
        q.median = t.QuantileMicros(0.5) / 1000.0;
        q.p99 = t.QuantileMicros(0.99) / 1000.0;
      }
      median = q.median;
      p99 = q.p99;
      return true;
    };
  }
  // The sources hold `this`, so the console must stay where it was built. As the last member, the
  // server is destroyed first, before the board and shapes it reads.
  server_ = std::make_unique<WebServer>(loop.Events(), board_, std::move(sources));
}

bool WebConsole::Start(const std::string& listen, const WebAccess& access, const std::string& root,
                       std::string& error) {
  ListenAddress address;
  if (!ParseListenAddress(listen, address, error)) {
    error = "http: " + error;
    return false;
  }
  if (!CheckListenAllowed(address, access.users_file, error)) return false;
  // Left empty below when the folder is missing, which does not stop the start.
  std::string files = root;
  if (!IsFolder(root)) {
    LogWarning("http: the web console's folder " + EscapeText(root) +
               " is not there: only its API is served");
    files.clear();
  }
  if (!server_->Start(address, files, access, error)) return false;
  const bool tls = !access.cert_file.empty();
  LogInfo("serving the web console on " + std::string(tls ? "https" : "http") + "://" +
          HostText(address) + ":" + std::to_string(server_->Port()) + "/");
  const std::string warning = PlainHttpWarning(address, tls);
  if (!warning.empty()) LogWarning(warning);
  return true;
}

void WebConsole::SetRecordShape(std::size_t index, const regmap::RecordLayout& layout,
                                std::shared_ptr<const regmap::RegisterMap> map) {
  if (index >= shapes_.size()) return;
  RecordShape& shape = shapes_[index];
  shape.layout = layout;
  shape.map = std::move(map);
  // Without a map there is no decoder, and NoteRecord then sends "null" as the values.
  shape.values = shape.map ? std::make_unique<regmap::RecordValues>(shape.map) : nullptr;
  // Passes `shape.map`, since `map` was emptied by the move above.
  server_->SetRecordMap(index, shape.map);
}

std::string WebConsole::RecordMembers(std::size_t index) const {
  if (index >= shapes_.size()) return RecordMembersJson(nullptr, nullptr, nullptr);
  const RecordShape& shape = shapes_[index];
  const auto& record = board_.Entries()[index].record;
  // Turns absent optionals into null pointers, which come out as JSON nulls.
  return RecordMembersJson(record ? &*record : nullptr, shape.layout ? &*shape.layout : nullptr,
                           shape.map.get());
}

void WebConsole::NoteRecord(const std::string& device, int record_id, const unsigned char* bytes,
                            std::size_t len) {
  const auto& entries = board_.Entries();
  std::size_t index = 0;
  while (index < entries.size() && entries[index].device.name != device) ++index;
  if (index == entries.size()) return;
  // One reading of the clock, so the board and the event carry the same time.
  const double now = WallSeconds();
  board_.NoteRecord(index, record_id, bytes, len, now);
  RecordShape& shape = shapes_[index];
  // Decode must succeed before Json is asked for; a record that fails is still announced, with
  // null values.
  const bool decoded = shape.values && shape.values->Decode(record_id, bytes, len);
  server_->NoteRecord(device, now, decoded ? shape.values->Json() : "null");
}

void WebConsole::OnRoundEnd(const RoundEnd& end) {
  const double now = WallSeconds();
  const bool given_up = loop_.Schedule().Stats(end.device_index).given_up;
  board_.NoteRound(end.device_index, end.completed(), CauseName(end.cause), given_up, now);
  // Comes after the board's update, so that the server finds the new state there.
  server_->NoteDeviceChanged(end.device_index);
}
