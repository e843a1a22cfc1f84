/*
 * Serves the host's pages, JSON API and live event streams through a libmicrohttpd daemon that has
 * no thread of its own: the event loop watches its epoll descriptor and a timer, and both lead to
 * Run. A request enters through Handle and Answer, which collects its body, checks access and
 * either queues an answer or defers it until a completion arrives. Device changes and records go
 * through Push into the queue of each open stream, and ReadStream drains them when the daemon
 * asks. Nothing here takes a lock, so calls into the server and completions belong on the loop's
 * thread. Start must succeed before anything is served, and Stop undoes it in a set order.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "file_guard.h"
#include "log.h"
#include "static_files.h"
#include "tls_files.h"
#include "users_file.h"
#include "web_json.h"
#include "web_server_impl.h"

namespace {

// Scripts and styles load from this server alone, so an inline script or style in a page is
// refused by the browser. Images may also be data: URLs.
constexpr char kCsp[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr double kDeviceEventGap = 1.0;  // seconds between two events of one device
constexpr int kDaemonMessagesPerMinute = 5;
// What libmicrohttpd keeps for a connection (its request's head, its read and write
// buffers), cleared for every request: 16 KiB holds the longest head and body answered.
constexpr std::size_t kConnectionMemory = 16 * 1024;
// Events wait this long for others before the streams are woken to send them: each wake of
// a stream costs the loop a resume, a send and a suspend, which for every event of every
// stream cost the host as much CPU as its polling.
constexpr auto kStreamFlushGap = std::chrono::milliseconds(250);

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

// Compares the end of the path, case and all, so "/A.HTML" is not taken for HTML. An unknown
// ending becomes octet-stream, and with the nosniff header the browser will not guess something
// else.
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
  // The root is depth 0, so directories down to depth 8 are read and deeper ones are passed over
  // without an error. As stat follows symbolic links, this is also what ends a cycle of links.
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
      // A directory that fails makes the whole result false, but its siblings are still read; a
      // later failure may replace the error text.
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
    // The budget is shared by reference through the recursion, so it bounds the whole tree and not
    // one directory: from 100 bytes, files of 60 and 30 leave 10 for whatever is read next.
    budget -= text.size();
    files[prefix + "/" + name] = std::move(text);
  }
  closedir(d);
  return ok;
}

}  // namespace

// Splits the text into host and port, then lets inet_pton decide the family: "[::1]:8080" gives
// "::1" and 8080. No name but "localhost" is resolved. On failure `out` may already hold the host
// and port, so it is to be used only after true.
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
    // Without brackets a second colon is refused, because in "::1:80" nothing tells where the
    // address ends and the port begins.
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "listen address \"" + text + "\": expected ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  unsigned long number = 0;
  // Five digits at most keep std::stoul from overflowing; "99999" gets through here and fails the
  // range test below. Port 0 is accepted and leaves the choice to the system.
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

// Tests only that a users file is named; reading it is left to WebServer::Start. Start does not
// make this check itself, so it belongs before that call.
bool CheckListenAllowed(const ListenAddress& address, const std::string& users_file,
                        std::string& error) {
  if (address.loopback) return true;
  if (users_file.empty()) {
    error = "http: listening on " + address.host +
            ", which is not a loopback address, needs a users file (\"http\": {\"users_file\": "
            "...}); listen on 127.0.0.1 or ::1, or give one";
    return false;
  }
  return true;
}

WebServer::Impl::Impl(EventLoop& l, DeviceBoard& b, WebSources s, WebLimits lim)
    : loop(l),
      board(b),
      sources(std::move(s)),
      limits(lim),
      logins(l, "http: logins", 4),
      queries(l, "http: queries", 16) {}

// Does one pass of the daemon's work and then sets the timer anew, since the pass may have changed
// the next timeout. A resumed connection makes progress only in such a pass, so resuming is
// followed by this.
void WebServer::Impl::Run() {
  if (daemon == nullptr) return;
  MHD_run(daemon);
  Reschedule();
}

// Keeps one loop timer for the daemon's next timeout. With a timer due in 2 s, a new timeout of 5
// s leaves it alone and one of 0 ms replaces it.
void WebServer::Impl::Reschedule() {
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon, &ms) != MHD_YES) {  // nothing timed waits
    if (timer != 0) loop.CancelTimer(timer);
    timer = 0;
    return;
  }
  const EventLoop::Clock::time_point due = EventLoop::Clock::now() + std::chrono::milliseconds(ms);
  // Every turn moves an idle connection's timeout a little later: a timer due before it is
  // kept (it runs the daemon, which sets the next one) rather than cancelled and added again
  // for every request and every stream's wake.
  if (timer != 0 && timer_due <= due) return;
  if (timer != 0) loop.CancelTimer(timer);
  timer_due = due;
  timer = loop.AddTimer(due, [this] {
    // Cleared before Run: otherwise Reschedule would take the timer that has just fired for one
    // still due early enough, and set no other.
    timer = 0;
    Run();
  });
}

// Queues one text for all streams, sharing a single copy between them. The text has to be a whole
// event-stream message with its closing blank line, as the streams send it unchanged.
void WebServer::Impl::Push(const std::string& text) {
  const auto event = std::make_shared<const std::string>(text);
  // A stream begins with every device as it stands: those are room beyond the bound, or
  // a site of more devices than it would drop every stream at its first event.
  const std::size_t bound = limits.stream_queue + board.Entries().size();
  bool now = false;
  for (auto& s : streams) {
    if (s->dropped) continue;
    // With a stream_queue of 100 and 20 devices the bound is 120: the event that brings a queue to
    // 60 wakes its stream at once, and one that finds 120 waiting drops it.
    if (s->queue.size() >= bound) {
      // A slow reader is let go: its stream ends after the event being sent, and what
      // waited for it is freed; the loop never waits for it.
      s->dropped = true;
      // The event being sent is held in `sending`, outside the queue, so clearing the queue cannot
      // cut it off halfway.
      s->queue.clear();
    } else {
      s->queue.push_back(event);
      // The queue's bound is for slow readers: a busy host's events do not wait for the
      // flush once they fill half of it.
      if (s->queue.size() >= bound / 2 && s->suspended) {
        Wake(*s);
        now = true;
      }
    }
  }
  // The daemon runs only after the loop above: a pass may end a stream, and its cleanup erases
  // from `streams`, which would upset the walk.
  if (now) Run();
  // The first event sets the timer and later ones leave it as it is, so a steady flow of events
  // cannot keep putting the flush off.
  if (flush_timer == 0 && daemon != nullptr) {
    flush_timer = loop.AddTimer(EventLoop::Clock::now() + kStreamFlushGap, [this] {
      flush_timer = 0;
      FlushStreams();
    });
  }
}

void WebServer::Impl::FlushStreams() {
  for (auto& s : streams) {
    // A dropped stream has an empty queue, yet must be woken once more so that ReadStream can
    // report its end.
    if (!s->queue.empty() || s->dropped) Wake(*s);
  }
  Run();
}

// `suspended` mirrors the daemon's own state, so that a connection is resumed once for each
// suspension. The caller has to run the daemon afterwards; it is not done here because callers are
// walking `streams`.
void WebServer::Impl::Wake(Stream& s) {
  if (!s.suspended) return;
  s.suspended = false;
  MHD_resume_connection(s.connection);
}

void WebServer::Impl::ArmKeepAlive() {
  keep_alive = loop.AddTimer(EventLoop::Clock::now() + kKeepAlive, [this] {
    // A line that begins with a colon is a comment in the event-stream format, which readers
    // ignore. Writing it to a quiet stream gives the daemon a chance to notice that the reader has
    // gone.
    Push(": keep-alive\n\n");
    ArmKeepAlive();
  });
}

// Sends the pending devices whose last event is at least kDeviceEventGap old and sets a timer for
// the earliest of the others. If a device's last event was at 10.0 and it changes at 10.4 and
// 10.7, one event goes out at about 11.0 with its state at that moment.
void WebServer::Impl::SendDeviceEvents() {
  device_timer = 0;
  const double now = WallNow();
  // Zero stands for no device waiting; otherwise it is the earliest due time found so far.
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
    // The cast drops the fraction of a millisecond, so one is added to keep the timer from firing
    // just before the device is due: 0.6 s to wait becomes about 601 ms.
    device_timer = loop.AddTimer(
        EventLoop::Clock::now() +
            std::chrono::milliseconds(static_cast<long long>((next - now) * 1000) + 1),
        [this] { SendDeviceEvents(); });
  }
}

std::string WebServer::Impl::DeviceJson(const BoardEntry& e, std::size_t index, double now) {
  TurnaroundMs t;
  // A device beyond the size the cache got at construction has no slot, so its JSON is built whole
  // on every call.
  if (index >= device_json.size()) {
    const bool has = sources.turnaround && sources.turnaround(index, t.median, t.p99);
    return DeviceObjectJson(e, now, has ? &t : nullptr);
  }
  // Every stream's start and every /api/devices writes every device: what changes only
  // with its rounds is kept, and the age alone written afresh. The turnaround too is the
  // one at the round's end, as the counters are: a frame adds to it between nearly any two
  // requests, and its quantiles walk the device's histogram.
  CachedDevice& c = device_json[index];
  // `valid` tells a slot not yet filled from one built when the entry's change count happened to
  // equal the slot's initial value.
  if (!c.valid || c.changes != e.changes) {
    const bool has = sources.turnaround && sources.turnaround(index, t.median, t.p99);
    c.parts = DeviceObjectParts(e, has ? &t : nullptr);
    c.changes = e.changes;
    c.valid = true;
  }
  return DeviceObjectJson(c.parts, e, now);
}

// Takes the first entry of that name. When none matches, `index` is left at the number of entries,
// which is no valid position, so it must not be used after false.
bool WebServer::Impl::FindDevice(const std::string& name, std::size_t& index) const {
  const auto& entries = board.Entries();
  for (index = 0; index < entries.size(); ++index) {
    if (entries[index].device.name == name) return true;
  }
  return false;
}

namespace {

// With `api` false no Cache-Control is added, which leaves the prepared static answers free to set
// their own.
void AddCommonHeaders(MHD_Response* r, bool api) {
  MHD_add_response_header(r, "Content-Security-Policy", kCsp);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  if (api) MHD_add_response_header(r, "Cache-Control", "no-store");
}

}  // namespace

// The body is copied into the response, since callers pass temporaries that are gone before the
// daemon sends. MHD_NO makes the daemon close the connection.
MHD_Result WebServer::Impl::Send(MHD_Connection* c, unsigned status, const std::string& body,
                                 const std::string& type, bool api) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  AddCommonHeaders(r, api);
  MHD_add_response_header(r, "Content-Type", type.c_str());
  const MHD_Result ret = MHD_queue_response(c, status, r);
  // Gives up only this function's reference; a queued response is kept by the daemon until it has
  // been sent.
  MHD_destroy_response(r);
  return ret;
}

// Takes the daemon's own messages, cut to 511 characters. Each is kept in `daemon_said`, even when
// the limit below holds it back from the log, because Start puts the last one into its error.
void WebServer::Impl::DaemonLog(void* cls, const char* format, va_list args) {
  auto* impl = static_cast<Impl*>(cls);
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '.')) message.pop_back();
  impl->daemon_said = message;
  const std::int64_t minute = SteadySeconds() / 60;
  if (minute != impl->daemon_log_minute) {
    impl->daemon_log_minute = minute;
    impl->daemon_log_count = 0;
  }
  // Counts 0 to 4 pass, so five messages are logged per minute. The minutes are fixed slices of
  // the steady clock, so five at the end of one and five at the start of the next all appear.
  if (impl->daemon_log_count++ < kDaemonMessagesPerMinute) {
    LogWarning("http: " + EscapeText(message));
  }
}

MHD_Result WebServer::Impl::Handle(void* cls, MHD_Connection* c, const char* url,
                                   const char* method, const char*, const char* upload,
                                   size_t* upload_size, void** con_cls) {
  return static_cast<Impl*>(cls)->Answer(c, url, method, upload, upload_size, con_cls);
}

// The daemon calls this when a request ends, answered or broken off, and here its RequestState is
// freed. Erasing the waiting entry first is what keeps a late completion from writing into the
// freed state.
void WebServer::Impl::Completed(void* cls, MHD_Connection*, void** con_cls,
                                MHD_RequestTerminationCode) {
  auto* state = static_cast<RequestState*>(*con_cls);
  if (state == nullptr) return;
  if (state->waiting != 0) static_cast<Impl*>(cls)->waiting.erase(state->waiting);
  delete state;
  *con_cls = nullptr;
}

MHD_Result WebServer::Impl::SendAnswer(MHD_Connection* c, const WebAnswer& answer) {
  MHD_Response* r = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  AddCommonHeaders(r, true);
  MHD_add_response_header(r, "Content-Type", answer.type.c_str());
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  const MHD_Result ret = MHD_queue_response(c, answer.status, r);
  MHD_destroy_response(r);
  return ret;
}

// Registers the request under a new key, then starts the work. The completion may come inside
// `start` or later from the loop: in the first case the answer is sent here, in the second the
// connection sleeps until FinishWaiting resumes it.
MHD_Result WebServer::Impl::Defer(MHD_Connection* c, RequestState& state,
                                  const std::function<void(AnswerDone)>& start) {
  const std::uint64_t key = next_waiting++;
  state.waiting = key;
  waiting[key] = Waiting{c, &state, false};
  start([this, key](WebAnswer answer) { FinishWaiting(key, std::move(answer)); });
  if (state.answer) return SendAnswer(c, *state.answer);  // answered at once
  // The entry still exists here, because a completion during `start` would have set the answer and
  // returned above. Indexing earlier would bring an erased key back to life.
  waiting[key].suspended = true;
  MHD_suspend_connection(c);
  return MHD_YES;
}

// Works by key and not by pointer, so a completion for a request that has ended, or a second one
// for the same key, finds nothing and does nothing.
void WebServer::Impl::FinishWaiting(std::uint64_t key, WebAnswer answer) {
  const auto it = waiting.find(key);
  if (it == waiting.end()) return;  // the connection has gone meanwhile
  // Copied, because the entry is erased before its connection and state are used.
  const Waiting w = it->second;
  waiting.erase(it);
  w.state->waiting = 0;
  w.state->answer = std::move(answer);
  if (!w.suspended) return;  // still inside Defer, which sends it
  // Resumed, the connection's handler is called again and finds its answer.
  MHD_resume_connection(w.connection);
  Run();
}

void WebServer::Impl::EndWaiting() {
  // The first entry is looked up afresh each time: FinishWaiting erases it and runs the daemon,
  // which may end other requests and change the map under an iterator.
  while (!waiting.empty()) {
    WebAnswer stopping{
        503, ErrorJson("the host is stopping"), "application/json; charset=utf-8", {}};
    FinishWaiting(waiting.begin()->first, std::move(stopping));
  }
}

// Counts on the steady clock, so that setting the system's time disturbs neither the session check
// nor the log's minutes.
std::int64_t WebServer::Impl::SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A header that is absent and one that is empty both come back as "".
std::string WebServer::Impl::Header(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

std::string WebServer::Impl::Argument(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
  return value != nullptr ? value : "";
}

namespace {

// If the daemon does not know the peer, the result stays zeroed: PeerIsLoopback then says false
// and PeerAddress gives an empty text.
sockaddr_storage PeerOf(MHD_Connection* c) {
  sockaddr_storage peer{};
  const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr) {
    // The length follows the family, as the daemon's address may be no larger than that family's
    // struct; copying a whole sockaddr_storage could read beyond it.
    std::memcpy(
        &peer, info->client_addr,
        info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  return peer;
}

}  // namespace

std::string WebServer::Impl::PeerAddress(MHD_Connection* c) {
  const sockaddr_storage peer = PeerOf(c);
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  }
  return text;
}

bool WebServer::Impl::PeerIsLoopback(MHD_Connection* c) { return IsLoopback(PeerOf(c)); }

// Gathers what Authorize needs to decide. `loopback` says where the server listens, not where this
// request came from.
AuthDecision WebServer::Impl::Check(MHD_Connection* c, bool changes_something) {
  AuthRequest request;
  request.cookie_header = Header(c, MHD_HTTP_HEADER_COOKIE);
  request.token_header = Header(c, "X-QRX-Token");
  request.changes_something = changes_something;
  request.loopback = listen_loopback;
  request.users_configured = users_configured;
  return Authorize(sessions, request, SteadySeconds());
}

namespace {

// "NAME" of "/api/devices/NAME/control"; false for any other path.
bool ControlPath(const std::string& url, std::string& name) {
  static const std::string kLead = "/api/devices/", kTail = "/control";
  // The length test demands a name of at least one character and keeps lead and tail from sharing
  // a slash: "/api/devices/control" has 20 characters, fewer than the 21 of both together. A name
  // with a slash gives false, though `name` has been written by then.
  if (url.size() <= kLead.size() + kTail.size() || url.rfind(kLead, 0) != 0 ||
      url.compare(url.size() - kTail.size(), kTail.size(), kTail) != 0) {
    return false;
  }
  name = url.substr(kLead.size(), url.size() - kLead.size() - kTail.size());
  return name.find('/') == std::string::npos;
}

}  // namespace

// The daemon calls this several times for one request: first with the headers, then with each
// piece of the body, then with an empty upload when the answer is due. A deferred request comes in
// once more after it is resumed. The RequestState in con_cls carries what was gathered from call
// to call.
MHD_Result WebServer::Impl::Answer(MHD_Connection* c, const std::string& url,
                                   const std::string& method, const char* upload,
                                   size_t* upload_size, void** con_cls) {
  if (*con_cls == nullptr) {  // the headers are in; the body, if any, follows
    *con_cls = new RequestState;
    return MHD_YES;
  }
  auto* state = static_cast<RequestState*>(*con_cls);
  if (state->answer) return SendAnswer(c, *state->answer);  // resumed with its answer
  if (*upload_size != 0) {
    // A piece that would pass the limit is discarded, but it is still reported as consumed so that
    // the request can run to its end and get its 413. The stored body never grows beyond the
    // limit.
    if (state->body.size() + *upload_size > limits.body_bytes) {
      state->too_long = true;
    } else {
      state->body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (url.size() > limits.url_bytes) return SendError(c, 414, "the request's path is too long");
  if (method == "POST") {
    if (state->too_long) {
      return SendError(
          c, 413,
          "the request's body is longer than " + std::to_string(limits.body_bytes) + " bytes");
    }
    // Comes before the access check, since a caller logging in has no session yet.
    if (url == "/api/login") return Login(c, *state);
    std::string name;
    const bool control = ControlPath(url, name);
    if (!control && url != "/api/logout") {
      return SendError(c, 404, "nothing to post to at this path");
    }
    const AuthDecision who = Check(c, true);
    if (!who.Allowed()) return SendError(c, static_cast<unsigned>(who.status), who.why);
    if (!control) return Logout(c, who);
    std::size_t index = 0;
    // Looked up only after the access check, so a caller who is refused does not learn which
    // devices exist.
    if (!FindDevice(name, index)) return SendError(c, 404, "no device \"" + name + "\"");
    return PostControl(c, *state, index, who);
  }
  if (method != "GET" && method != "HEAD") {
    return SendError(c, 405, "only GET, HEAD and POST are answered");
  }
  // Answered ahead of the check below, so a caller without a session reaches it too.
  if (url == "/api/session") return Session(c);
  const bool api = url.rfind("/api/", 0) == 0;
  // Other GET paths go on to the static files without a check, which lets a browser load the pages
  // before anyone has logged in.
  if (api || url == "/metrics") {
    const AuthDecision who = Check(c, false);
    if (!who.Allowed()) return SendError(c, static_cast<unsigned>(who.status), who.why);
  }
  if (url == "/api/devices") return Devices(c, "");
  if (url.rfind("/api/devices/", 0) == 0) {
    // 13 is the length of "/api/devices/", so "/api/devices/pump/records" leaves "pump/records".
    // If no device is called "pump", the rest falls through to Devices, which answers 404.
    const std::string rest = url.substr(13);
    const std::size_t slash = rest.find('/');
    std::size_t index = 0;
    if (slash != std::string::npos && FindDevice(rest.substr(0, slash), index)) {
      const std::string what = rest.substr(slash + 1);
      if (what == "records") return Records(c, *state, index);
      if (what == "audit") return Audit(c, *state, index);
    }
    return Devices(c, rest);
  }
  if (url == "/api/events") return Events(c);
  if (url == "/metrics") {
    if (!sources.metrics) return SendError(c, 404, "this host keeps no metrics");
    return Send(c, 200, sources.metrics(), "text/plain; version=0.0.4; charset=utf-8", true);
  }
  if (api) return SendError(c, 404, "no such API path");
  return Static(c, url);
}

// An empty `rest` gives the list, "pump" one device in detail and "pump/controls" its controls;
// "pump/" is the same as "pump". Sources that are not set are replaced by "null", an empty list or
// members made from the board's record alone.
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
  if (!FindDevice(name, index)) return SendError(c, 404, "no device \"" + name + "\"");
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
  return SendError(c, 404, "no such device path \"" + what + "\"");
}

// Fills the daemon's buffer and remembers in `sent` how far the current event got. With a
// 4096-byte buffer an event of 5000 bytes goes out as 4096 and then 904, and the second call fills
// up with the next events.
ssize_t WebServer::Impl::ReadStream(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<Stream*>(cls);
  // As many waiting events as fit, so that a stream woken for several sends them at once.
  std::size_t n = 0;
  while (n < max) {
    if (!s->sending || s->sent == s->sending->size()) {
      s->sending.reset();
      s->sent = 0;
      if (s->queue.empty()) break;
      s->sending = std::move(s->queue.front());
      s->queue.pop_front();
    }
    const std::size_t part = std::min(max - n, s->sending->size() - s->sent);
    std::memcpy(buf + n, s->sending->data() + s->sent, part);
    s->sent += part;
    n += part;
  }
  if (n > 0) return static_cast<ssize_t>(n);
  // Reached only when nothing is left to copy, so a dropped stream still finishes the event it had
  // begun.
  if (s->dropped) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to send: the connection sleeps until an event wakes it.
  s->suspended = true;
  // Returning 0 without suspending would have the daemon ask again at once and spin. The flag is
  // what lets Wake know that there is something to resume.
  MHD_suspend_connection(s->connection);
  return 0;
}

MHD_Result WebServer::Impl::Events(MHD_Connection* c) {
  if (streams.size() >= limits.streams) {
    return SendError(c, 503, "too many event streams at once; try again later");
  }
  auto stream = std::make_unique<Stream>();
  stream->connection = c;
  // Each stream begins with every device as it stands, in one text: a page's every
  // (re)load opens one.
  const double now = WallNow();
  std::string start;
  for (std::size_t i = 0; i < board.Entries().size(); ++i) {
    start += "event: device\ndata: ";
    start += DeviceJson(board.Entries()[i], i, now);
    start += "\n\n";
  }
  if (!start.empty())
    stream->queue.push_back(std::make_shared<const std::string>(std::move(start)));
  struct Ctx {
    Impl* impl;
    Stream* stream;
  };
  // `streams` owns the Stream through a unique_ptr, so this pointer stays good while others are
  // added or erased. The response owns the Ctx, and its free callback removes both.
  Stream* raw = stream.get();
  // Registered in the same turn of the loop that wrote the starting state, so an event pushed
  // afterwards queues behind that state and none falls between.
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
  // With no response there is no free callback to run, so the stream just added at the back and
  // its context are removed by hand.
  if (r == nullptr) {
    streams.pop_back();
    delete ctx;
    return MHD_NO;
  }
  AddCommonHeaders(r, true);
  MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
  const MHD_Result ret = MHD_queue_response(c, 200, r);
  // If queueing failed, this was the last reference: the free callback runs and takes the stream
  // away again.
  MHD_destroy_response(r);
  return ret;
}

// Looks the path up in the files held in memory; the disk is not touched by a request, so a file
// changed there is not seen until it is loaded again.
MHD_Result WebServer::Impl::Static(MHD_Connection* c, const std::string& url) {
  std::string path = url == "/" ? "/index.html" : url;
  // Only the files loaded from the web root are served: a path with ".." names none.
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) {
    return Send(c, 404, "not found\n", "text/plain; charset=utf-8", false);
  }
  const auto file = served.find(path);
  if (file == served.end()) return Send(c, 404, "not found\n", "text/plain; charset=utf-8", false);
  const ServedFile& f = file->second;
  // Decides from the path, the "v" argument and the root's version which caching the answer
  // carries: kCacheImmutable if true, kCacheRevalidate if not.
  const bool kept = KeptUntilChanged(path, Argument(c, "v"), root_version);
  const char* none_match = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
  const bool unchanged = none_match != nullptr && NoneMatchNames(none_match, f.etag);
  // These responses are shared by all requests for the file. Queueing takes a reference of its
  // own, so nothing is destroyed here, unlike in Send.
  MHD_Response* r =
      kept ? (unchanged ? f.kept_unchanged : f.kept) : (unchanged ? f.asked_unchanged : f.asked);
  return MHD_queue_response(c, unchanged ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, r);
}

bool WebServer::Impl::PrepareServedFiles(std::string& error) {
  DropServedFiles();
  root_version = RootVersion(files);
  // Built in a second map because VersionLinks is given all of `files` for each text; rewriting in
  // place would hand later files a mixture of old and new texts.
  std::map<std::string, std::string> versioned;
  for (const auto& [path, text] : files) {
    versioned[path] = VersionLinks(path, text, files, root_version);
  }
  files = std::move(versioned);
  // The answers point into `files`, which is left as it is from here on.
  for (const auto& [path, text] : files) {
    ServedFile& f = served[path];
    // The tag is of the text as it is sent, after its links were rewritten, so a page whose links
    // changed gets a new tag as well.
    f.etag = EntityTag(text);
    // The response reads the text straight from `files` without a copy, so those strings must
    // outlive it unchanged. The answers without a body are for 304 and carry the tag and caching
    // but no Content-Type.
    const auto make = [&](bool body, const char* cache) -> MHD_Response* {
      MHD_Response* r = MHD_create_response_from_buffer(
          body ? text.size() : 0, body ? const_cast<char*>(text.data()) : nullptr,
          MHD_RESPMEM_PERSISTENT);
      if (r == nullptr) return nullptr;
      AddCommonHeaders(r, false);
      if (body) MHD_add_response_header(r, "Content-Type", ContentType(path).c_str());
      MHD_add_response_header(r, "ETag", f.etag.c_str());
      MHD_add_response_header(r, "Cache-Control", cache);
      return r;
    };
    f.kept = make(true, kCacheImmutable);
    f.kept_unchanged = make(false, kCacheImmutable);
    f.asked = make(true, kCacheRevalidate);
    f.asked_unchanged = make(false, kCacheRevalidate);
    if (f.kept == nullptr || f.kept_unchanged == nullptr || f.asked == nullptr ||
        f.asked_unchanged == nullptr) {
      error = "http: cannot make the answer of " + path;
      DropServedFiles();
      return false;
    }
  }
  return true;
}

// Skips null responses, which an answer that could not be made leaves behind when
// PrepareServedFiles gives up.
void WebServer::Impl::DropServedFiles() {
  for (auto& [path, f] : served) {
    for (MHD_Response* r : {f.kept, f.kept_unchanged, f.asked, f.asked_unchanged}) {
      if (r != nullptr) MHD_destroy_response(r);
    }
  }
  served.clear();
}

WebServer::WebServer(EventLoop& loop, DeviceBoard& board, WebSources sources, WebLimits limits)
    : impl_(std::make_unique<Impl>(loop, board, std::move(sources), limits)) {
  // Sized once, from the board as it is now: a device added later would get no change events from
  // NoteDeviceChanged and no cached JSON. The board has to be filled first.
  impl_->last_device_event.assign(board.Entries().size(), 0);
  impl_->device_json.resize(board.Entries().size());
  impl_->device_event_pending.assign(board.Entries().size(), false);
}

WebServer::~WebServer() { Stop(); }

// Goes from what can fail without side effects, the options and files, to the daemon, its watch,
// the workers and the timers. Once the daemon runs, a failure goes through Stop, which takes down
// whatever was set up; false comes with `error` filled.
bool WebServer::Start(const ListenAddress& address, const std::string& root,
                      const WebAccess& access, std::string& error) {
  impl_->listen_loopback = address.loopback;
  std::string tls_error;
  impl_->tls = TlsWanted(access.cert_file, access.key_file, tls_error);
  if (!tls_error.empty()) {
    error = "http: " + tls_error;
    return false;
  }
  if (impl_->tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    error =
        "http: this libmicrohttpd serves no HTTPS (it was built without TLS); leave out "
        "cert_file and key_file, or install one built with GnuTLS";
    return false;
  }
  // Read and checked before anything listens, so that a file that cannot be used is named.
  TlsFiles tls_files;
  if (impl_->tls && !ReadTlsFiles(access.cert_file, access.key_file, tls_files, error)) {
    error = "http: " + error;
    return false;
  }
  if (!access.users_file.empty()) {
    // Read now so that a file that cannot be used stops the start; each login reads it
    // again, so that `qrxhost passwd` takes effect without a restart.
    UsersList users;
    if (!ReadUsersFile(access.users_file, users, error)) {
      error = "http: " + error;
      return false;
    }
    impl_->users_file = access.users_file;
    impl_->users_configured = true;
  }
  std::size_t budget = impl_->limits.static_bytes;
  if (!root.empty() && !LoadTree(root, "", impl_->files, budget, 0, error)) return false;
  if (!impl_->PrepareServedFiles(error)) return false;
  // Epoll without an internal thread means that the daemon works only when MHD_run is called.
  // Suspending has to be allowed for Defer and for sleeping streams.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  // The certificate and key go only when serving HTTPS; the daemon has its own copy of
  // them once it has started, and ours is wiped as tls_files goes.
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_files.cert_pem.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_files.key_pem.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  if (impl_->tls) flags |= MHD_USE_TLS;
  // Emptied so that a message found after a failed start belongs to this attempt.
  impl_->daemon_said.clear();
  // The given socket address decides where to listen, the port argument being ignored beside it.
  // Without TLS the option array is passed from its third item, the end mark, and so counts as
  // empty.
  impl_->daemon = MHD_start_daemon(
      flags, address.port, nullptr, nullptr, &Impl::Handle, impl_.get(), MHD_OPTION_EXTERNAL_LOGGER,
      &Impl::DaemonLog, impl_.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&address.address), MHD_OPTION_CONNECTION_LIMIT,
      impl_->limits.connections, MHD_OPTION_CONNECTION_TIMEOUT, impl_->limits.connection_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::Completed, impl_.get(), MHD_OPTION_ARRAY, impl_->tls ? tls_options : &tls_options[2],
      MHD_OPTION_END);
  tls_files.Forget();
  if (impl_->daemon == nullptr) {
    const int start_errno = errno;
    error = "http: cannot " + std::string(impl_->tls ? "serve HTTPS" : "listen") + " on " +
            address.host + ":" + std::to_string(address.port);
    if (impl_->tls)
      error += " with cert_file " + access.cert_file + " and key_file " + access.key_file;
    error += ": " + (impl_->daemon_said.empty() ? std::string(std::strerror(start_errno))
                                                : EscapeText(impl_->daemon_said));
    return false;
  }
  // Asked back from the daemon because port 0 lets the system choose, and the real number is known
  // only now.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : address.port;
  const MHD_DaemonInfo* epoll = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (epoll == nullptr) {
    error = "http: the server's epoll descriptor is not known";
    Stop();
    return false;
  }
  // The one descriptor becomes readable when the listening socket or a connection has work, so
  // connections need no watches of their own.
  impl_->watch =
      impl_->loop.Watch(epoll->epoll_fd, {.read = true}, [this](std::uint32_t) { impl_->Run(); });
  if (impl_->watch == 0) {
    error = "http: " + impl_->loop.Error();
    Stop();
    return false;
  }
  if (!impl_->logins.Start(error) || !impl_->queries.Start(error)) {
    Stop();
    return false;
  }
  impl_->ArmKeepAlive();
  impl_->Reschedule();
  return true;
}

// Does nothing when no daemon runs, so the destructor may follow an explicit Stop or a failed
// Start.
void WebServer::Stop() {
  if (impl_->daemon == nullptr) return;
  // No completion runs once the workers have stopped; what waited for one ends now.
  impl_->logins.Stop();
  impl_->queries.Stop();
  impl_->EndWaiting();
  // Suspended streams are resumed and ended before the daemon stops, as it requires.
  for (auto& s : impl_->streams) {
    // Marked as dropped with nothing queued, each woken stream reports its end in the daemon pass
    // below, once any event half sent has gone out.
    s->dropped = true;
    s->queue.clear();
    impl_->Wake(*s);
  }
  MHD_run(impl_->daemon);
  // The watch and timers call back into this object, so they are removed before the daemon goes,
  // and the ids are zeroed so that none is cancelled twice.
  if (impl_->watch != 0) impl_->loop.Unwatch(impl_->watch);
  if (impl_->timer != 0) impl_->loop.CancelTimer(impl_->timer);
  if (impl_->keep_alive != 0) impl_->loop.CancelTimer(impl_->keep_alive);
  if (impl_->device_timer != 0) impl_->loop.CancelTimer(impl_->device_timer);
  if (impl_->flush_timer != 0) impl_->loop.CancelTimer(impl_->flush_timer);
  impl_->watch = impl_->timer = impl_->keep_alive = impl_->device_timer = impl_->flush_timer = 0;
  // Closing the connections that remain calls Completed and the streams' free callbacks, which use
  // the Impl; it must still be whole at this point.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

// Marks the device and sends at once if no timer is set. With one set the mark is enough: that
// pass picks it up, about a second later at most. An index without a slot is ignored.
void WebServer::NoteDeviceChanged(std::size_t index) {
  if (index >= impl_->device_event_pending.size()) return;
  impl_->device_event_pending[index] = true;
  if (impl_->device_timer == 0) impl_->SendDeviceEvents();
}

// Records are neither merged nor spaced out like device events: each is queued for the streams as
// it comes, since a later one does not replace it.
void WebServer::NoteRecord(const std::string& device, double time, const std::string& values_json) {
  impl_->Push("event: record\ndata: " + RecordEventJson(device, time, values_json) + "\n\n");
}

// Counts a dropped stream too, until the daemon has freed its response.
std::size_t WebServer::StreamCount() const { return impl_->streams.size(); }
