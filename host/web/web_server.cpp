#include "web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>

#include "file_guard.h"
#include "web_json.h"

namespace {

constexpr char kCsp[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr double kDeviceEventGap = 1.0;  // seconds between two events of one device

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  }
  return false;
}

std::string ContentType(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    const std::size_t n = std::strlen(ext);
    if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
  }
  return "application/octet-stream";
}

// Every file under `dir`, by its path from the root ("/index.html"), within `budget`.
bool LoadTree(const std::string& dir, const std::string& prefix,
              std::map<std::string, std::string>& files, std::size_t& budget, int depth,
              std::string& error) {
  if (depth > 8) return true;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    error = "web root " + dir + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // no hidden files, no . or ..
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!LoadTree(path, prefix + "/" + name, files, budget, depth + 1, error)) ok = false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Read within what is left of the budget, however the file changed since its stat.
    std::string text, why;
    if (!ReadBoundedFile(path, budget, text, why)) {
      error = "web root " + dir + ": " + name + ": " + why;
      ok = false;
      break;
    }
    budget -= text.size();
    files[prefix + "/" + name] = std::move(text);
  }
  closedir(d);
  return ok;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
  out = ListenAddress{};
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "listen address \"" + text + "\": expected [IPV6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "listen address \"" + text + "\": expected ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  unsigned long number = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) number = std::stoul(port);
  if (!digits || number > 65535) {
    error = "listen address \"" + text + "\": the port is not a number from 0 to 65535";
    return false;
  }
  out.host = host;
  out.port = static_cast<std::uint16_t>(number);
  auto* in = reinterpret_cast<sockaddr_in*>(&out.address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.address);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(out.port);
    out.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(out.port);
    out.length = sizeof(sockaddr_in6);
    out.ipv6 = true;
  } else {
    error = "listen address \"" + text + "\": \"" + host + "\" is not an IPv4 or IPv6 address";
    return false;
  }
  out.loopback = IsLoopback(out.address);
  return true;
}

bool CheckListenAllowed(const ListenAddress& address, const std::string& users_file,
                        std::string& error) {
  if (address.loopback) return true;
  if (users_file.empty()) {
    error = "http: listening on " + address.host +
            ", which is not a loopback address, needs a users file (\"http\": {\"users_file\": "
            "...}); listen on 127.0.0.1 or ::1, or give one";
    return false;
  }
  // Logins are not served yet: an address beyond loopback stays refused until they are.
  error = "http: listening on " + address.host +
          ", which is not a loopback address, needs logins, which this host does not serve "
          "yet; listen on 127.0.0.1 or ::1";
  return false;
}

// One event stream: what waits to be sent, and whether its connection is suspended
// for want of it.
struct Stream {
  MHD_Connection* connection = nullptr;
  std::deque<std::string> queue;
  std::string sending;  // the front event, partly sent
  std::size_t sent = 0;
  bool suspended = false;
  bool dropped = false;  // too slow: ends once what is being sent is out
};

struct WebServer::Impl {
  EventLoop& loop;
  DeviceBoard& board;
  WebSources sources;
  WebLimits limits;
  MHD_Daemon* daemon = nullptr;
  EventLoop::WatchId watch = 0;
  EventLoop::TimerId timer = 0;
  EventLoop::TimerId keep_alive = 0;
  std::map<std::string, std::string> files;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<double> last_device_event;
  std::vector<bool> device_event_pending;
  EventLoop::TimerId device_timer = 0;

  Impl(EventLoop& l, DeviceBoard& b, WebSources s, WebLimits lim)
      : loop(l), board(b), sources(std::move(s)), limits(lim) {}

  void Run() {
    if (daemon == nullptr) return;
    MHD_run(daemon);
    Reschedule();
  }

  void Reschedule() {
    if (timer != 0) loop.CancelTimer(timer);
    timer = 0;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon, &ms) != MHD_YES) return;  // nothing timed waits
    timer = loop.AddTimer(EventLoop::Clock::now() + std::chrono::milliseconds(ms), [this] {
      timer = 0;
      Run();
    });
  }

  void Push(const std::string& event) {
    for (auto& s : streams) {
      if (s->dropped) continue;
      if (s->queue.size() >= limits.stream_queue) {
        // A slow reader is let go: its stream ends after the event being sent, and what
        // waited for it is freed; the loop never waits for it.
        s->dropped = true;
        s->queue.clear();
      } else {
        s->queue.push_back(event);
      }
      Wake(*s);
    }
  }

  void Wake(Stream& s) {
    if (!s.suspended) return;
    s.suspended = false;
    MHD_resume_connection(s.connection);
  }

  void ArmKeepAlive() {
    keep_alive = loop.AddTimer(EventLoop::Clock::now() + kKeepAlive, [this] {
      Push(": keep-alive\n\n");
      Run();
      ArmKeepAlive();
    });
  }

  void SendDeviceEvents() {
    device_timer = 0;
    const double now = WallNow();
    double next = 0;
    for (std::size_t i = 0; i < device_event_pending.size(); ++i) {
      if (!device_event_pending[i]) continue;
      const double due = last_device_event[i] + kDeviceEventGap;
      if (now >= due) {
        device_event_pending[i] = false;
        last_device_event[i] = now;
        Push("event: device\ndata: " + DeviceJson(board.Entries()[i], i, now) + "\n\n");
      } else if (next == 0 || due < next) {
        next = due;
      }
    }
    if (next > 0) {
      device_timer = loop.AddTimer(
          EventLoop::Clock::now() +
              std::chrono::milliseconds(static_cast<long long>((next - now) * 1000) + 1),
          [this] { SendDeviceEvents(); });
    }
    Run();
  }

  std::string DeviceJson(const BoardEntry& e, std::size_t index, double now) const {
    TurnaroundMs t;
    const bool has = sources.turnaround && sources.turnaround(index, t.median, t.p99);
    return DeviceObjectJson(e, now, has ? &t : nullptr);
  }

  static MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* upload_size,
                           void** con_cls);
  static ssize_t ReadStream(void* cls, uint64_t pos, char* buf, size_t max);
  static void FreeStream(void* cls);

  MHD_Result Answer(MHD_Connection* c, const std::string& url, const std::string& method,
                    const char* upload, size_t* upload_size, void** con_cls);
  MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body,
                  const std::string& type, bool api);
  MHD_Result SendJson(MHD_Connection* c, unsigned status, const std::string& body) {
    return Send(c, status, body, "application/json; charset=utf-8", true);
  }
  MHD_Result SendError(MHD_Connection* c, unsigned status, const std::string& why) {
    return SendJson(c, status, ErrorJson(why));
  }
  MHD_Result Devices(MHD_Connection* c, const std::string& rest);
  MHD_Result Events(MHD_Connection* c);
  MHD_Result Static(MHD_Connection* c, const std::string& url);
};

namespace {

// The state of a request while its body arrives.
struct Upload {
  std::string body;
  bool too_long = false;
};

void AddCommonHeaders(MHD_Response* r, bool api) {
  MHD_add_response_header(r, "Content-Security-Policy", kCsp);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  if (api) MHD_add_response_header(r, "Cache-Control", "no-store");
}

void RequestCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Upload*>(*con_cls);
  *con_cls = nullptr;
}

}  // namespace

MHD_Result WebServer::Impl::Send(MHD_Connection* c, unsigned status, const std::string& body,
                                 const std::string& type, bool api) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  AddCommonHeaders(r, api);
  MHD_add_response_header(r, "Content-Type", type.c_str());
  const MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result WebServer::Impl::Handle(void* cls, MHD_Connection* c, const char* url,
                                   const char* method, const char*, const char* upload,
                                   size_t* upload_size, void** con_cls) {
  return static_cast<Impl*>(cls)->Answer(c, url, method, upload, upload_size, con_cls);
}

MHD_Result WebServer::Impl::Answer(MHD_Connection* c, const std::string& url,
                                   const std::string& method, const char* upload,
                                   size_t* upload_size, void** con_cls) {
  if (*con_cls == nullptr) {  // the headers are in; the body, if any, follows
    *con_cls = new Upload;
    return MHD_YES;
  }
  auto* up = static_cast<Upload*>(*con_cls);
  if (*upload_size != 0) {
    if (up->body.size() + *upload_size > limits.body_bytes) {
      up->too_long = true;
    } else {
      up->body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (url.size() > limits.url_bytes) return SendError(c, 414, "the request's path is too long");
  if (method == "POST") {
    if (up->too_long) {
      return SendError(
          c, 413,
          "the request's body is longer than " + std::to_string(limits.body_bytes) + " bytes");
    }
    if (url == "/api/login") return SendError(c, 501, "logins are not served by this host yet");
    if (url.rfind("/api/devices/", 0) == 0 && url.size() > 21 &&
        url.compare(url.size() - 8, 8, "/control") == 0) {
      const std::string name = url.substr(13, url.size() - 21);
      if (board.Find(name) == nullptr) return SendError(c, 404, "no device \"" + name + "\"");
      return SendError(c, 403, "controls need a login");
    }
    if (url == "/api/logout") return SendError(c, 403, "no session");
    return SendError(c, 404, "nothing to post to at this path");
  }
  if (method != "GET" && method != "HEAD") {
    return SendError(c, 405, "only GET, HEAD and POST are answered");
  }
  if (url == "/api/devices") return Devices(c, "");
  if (url.rfind("/api/devices/", 0) == 0) return Devices(c, url.substr(13));
  if (url == "/api/session") {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    sockaddr_storage peer{};
    if (info != nullptr && info->client_addr != nullptr) {
      std::memcpy(
          &peer, info->client_addr,
          info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    return SendJson(c, 200, SessionJson(false, IsLoopback(peer)));
  }
  if (url == "/api/events") return Events(c);
  if (url == "/metrics") {
    if (!sources.metrics) return SendError(c, 404, "this host keeps no metrics");
    return Send(c, 200, sources.metrics(), "text/plain; version=0.0.4; charset=utf-8", true);
  }
  if (url.rfind("/api/", 0) == 0) return SendError(c, 404, "no such API path");
  return Static(c, url);
}

MHD_Result WebServer::Impl::Devices(MHD_Connection* c, const std::string& rest) {
  const double now = WallNow();
  if (rest.empty()) {
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < board.Entries().size(); ++i) {
      devices.push_back(DeviceJson(board.Entries()[i], i, now));
    }
    HostJson host{sources.version, now, sources.uplink_json ? sources.uplink_json() : "null",
                  sources.history_json ? sources.history_json() : "null"};
    return SendJson(c, 200, DevicesListJson(host, devices));
  }
  const std::size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  const std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::size_t index = 0;
  while (index < board.Entries().size() && board.Entries()[index].device.name != name) ++index;
  if (index == board.Entries().size()) return SendError(c, 404, "no device \"" + name + "\"");
  const BoardEntry& e = board.Entries()[index];
  if (what.empty()) {
    const std::string members =
        sources.record_members
            ? sources.record_members(index)
            : RecordMembersJson(e.record ? &*e.record : nullptr, nullptr, nullptr);
    return SendJson(c, 200, DeviceDetailJson(DeviceJson(e, index, now), members));
  }
  if (what == "controls") {
    return SendJson(
        c, 200,
        "{\"controls\":" + (sources.controls_json ? sources.controls_json(index) : "[]") + "}");
  }
  if (what == "records") return SendError(c, 501, "the records query is not served yet");
  if (what == "audit") return SendError(c, 501, "the audit query is not served yet");
  return SendError(c, 404, "no such device path \"" + what + "\"");
}

ssize_t WebServer::Impl::ReadStream(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<Stream*>(cls);
  if (s->sending.empty() || s->sent == s->sending.size()) {
    s->sending.clear();
    s->sent = 0;
    if (s->queue.empty()) {
      if (s->dropped) return MHD_CONTENT_READER_END_OF_STREAM;
      // Nothing to send: the connection sleeps until an event wakes it.
      s->suspended = true;
      MHD_suspend_connection(s->connection);
      return 0;
    }
    s->sending = std::move(s->queue.front());
    s->queue.pop_front();
  }
  const std::size_t n = std::min(max, s->sending.size() - s->sent);
  std::memcpy(buf, s->sending.data() + s->sent, n);
  s->sent += n;
  return static_cast<ssize_t>(n);
}

MHD_Result WebServer::Impl::Events(MHD_Connection* c) {
  if (streams.size() >= limits.streams) {
    return SendError(c, 503, "too many event streams at once; try again later");
  }
  auto stream = std::make_unique<Stream>();
  stream->connection = c;
  // Each stream begins with every device as it stands.
  const double now = WallNow();
  for (std::size_t i = 0; i < board.Entries().size(); ++i) {
    stream->queue.push_back("event: device\ndata: " + DeviceJson(board.Entries()[i], i, now) +
                            "\n\n");
  }
  struct Ctx {
    Impl* impl;
    Stream* stream;
  };
  Stream* raw = stream.get();
  streams.push_back(std::move(stream));
  auto* ctx = new Ctx{this, raw};
  MHD_Response* r = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096,
      [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
        return ReadStream(static_cast<Ctx*>(cls)->stream, pos, buf, max);
      },
      ctx,
      [](void* cls) {
        auto* done = static_cast<Ctx*>(cls);
        auto& all = done->impl->streams;
        for (auto it = all.begin(); it != all.end(); ++it) {
          if (it->get() == done->stream) {
            all.erase(it);
            break;
          }
        }
        delete done;
      });
  if (r == nullptr) {
    streams.pop_back();
    delete ctx;
    return MHD_NO;
  }
  AddCommonHeaders(r, true);
  MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
  const MHD_Result ret = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result WebServer::Impl::Static(MHD_Connection* c, const std::string& url) {
  std::string path = url == "/" ? "/index.html" : url;
  // Only the files loaded from the web root are served: a path with ".." names none.
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) {
    return Send(c, 404, "not found\n", "text/plain; charset=utf-8", false);
  }
  const auto file = files.find(path);
  if (file == files.end()) return Send(c, 404, "not found\n", "text/plain; charset=utf-8", false);
  return Send(c, 200, file->second, ContentType(path), false);
}

WebServer::WebServer(EventLoop& loop, DeviceBoard& board, WebSources sources, WebLimits limits)
    : impl_(std::make_unique<Impl>(loop, board, std::move(sources), limits)) {
  impl_->last_device_event.assign(board.Entries().size(), 0);
  impl_->device_event_pending.assign(board.Entries().size(), false);
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Start(const ListenAddress& address, const std::string& root, std::string& error) {
  std::size_t budget = impl_->limits.static_bytes;
  if (!root.empty() && !LoadTree(root, "", impl_->files, budget, 0, error)) return false;
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  impl_->daemon = MHD_start_daemon(
      flags, address.port, nullptr, nullptr, &Impl::Handle, impl_.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&address.address), MHD_OPTION_CONNECTION_LIMIT,
      impl_->limits.connections, MHD_OPTION_CONNECTION_TIMEOUT, impl_->limits.connection_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_NOTIFY_COMPLETED, &RequestCompleted, nullptr, MHD_OPTION_END);
  if (impl_->daemon == nullptr) {
    error = "http: cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
            std::strerror(errno);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : address.port;
  const MHD_DaemonInfo* epoll = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (epoll == nullptr) {
    error = "http: the server's epoll descriptor is not known";
    Stop();
    return false;
  }
  impl_->watch =
      impl_->loop.Watch(epoll->epoll_fd, {.read = true}, [this](std::uint32_t) { impl_->Run(); });
  if (impl_->watch == 0) {
    error = "http: " + impl_->loop.Error();
    Stop();
    return false;
  }
  impl_->ArmKeepAlive();
  impl_->Reschedule();
  return true;
}

void WebServer::Stop() {
  if (impl_->daemon == nullptr) return;
  // Suspended streams are resumed and ended before the daemon stops, as it requires.
  for (auto& s : impl_->streams) {
    s->dropped = true;
    s->queue.clear();
    impl_->Wake(*s);
  }
  MHD_run(impl_->daemon);
  if (impl_->watch != 0) impl_->loop.Unwatch(impl_->watch);
  if (impl_->timer != 0) impl_->loop.CancelTimer(impl_->timer);
  if (impl_->keep_alive != 0) impl_->loop.CancelTimer(impl_->keep_alive);
  if (impl_->device_timer != 0) impl_->loop.CancelTimer(impl_->device_timer);
  impl_->watch = impl_->timer = impl_->keep_alive = impl_->device_timer = 0;
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

void WebServer::NoteDeviceChanged(std::size_t index) {
  if (index >= impl_->device_event_pending.size()) return;
  impl_->device_event_pending[index] = true;
  if (impl_->device_timer == 0) impl_->SendDeviceEvents();
}

void WebServer::NoteRecord(const std::string& device, double time, const std::string& values_json) {
  impl_->Push("event: record\ndata: " + RecordEventJson(device, time, values_json) + "\n\n");
  impl_->Run();
}

std::size_t WebServer::StreamCount() const { return impl_->streams.size(); }
