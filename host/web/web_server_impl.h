// The web server's insides, shared by the files that answer its routes (the device
// board's reads here, logins, controls, history queries each in a file of their own).
// Everything here runs on the event loop's thread; what may block (a password check, a
// history query) is handed to a worker and answered through Defer.
#pragma once

#include <microhttpd.h>

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authorize.h"
#include "login_limiter.h"
#include "off_loop_worker.h"
#include "sessions.h"
#include "web_json.h"
#include "web_server.h"

/// An answer worked out away from the request's handler.
struct WebAnswer {
  unsigned status = 200;
  std::string body;
  std::string type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  ///< Set-Cookie, Retry-After, ...
};
/// Hands a deferred request its answer; called on the loop's thread, at most once.
using AnswerDone = std::function<void(WebAnswer)>;

/// The state of a request while its body arrives and while its answer is worked out.
struct RequestState {
  std::string body;
  bool too_long = false;
  std::uint64_t waiting = 0;  ///< its key in Impl::waiting while deferred, else 0
  std::optional<WebAnswer> answer;
};

// One event stream: what waits to be sent, and whether its connection is suspended
// for want of it.
struct Stream {
  MHD_Connection* connection = nullptr;
  // An event goes to every stream: each queues the one text.
  std::deque<std::shared_ptr<const std::string>> queue;
  std::shared_ptr<const std::string> sending;  // the front event, partly sent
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
  EventLoop::Clock::time_point timer_due;  ///< when `timer` runs the daemon
  EventLoop::TimerId keep_alive = 0;
  std::map<std::string, std::string> files;  ///< the web root's, as served (links versioned)
  // Each file's answers, made once at the start and sent as they stand: kept by the
  // browser until the version changes or asked again, each in full or as 304.
  struct ServedFile {
    std::string etag;
    MHD_Response* kept = nullptr;
    MHD_Response* kept_unchanged = nullptr;
    MHD_Response* asked = nullptr;
    MHD_Response* asked_unchanged = nullptr;
  };
  std::map<std::string, ServedFile> served;
  std::string root_version;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<double> last_device_event;
  std::vector<bool> device_event_pending;
  EventLoop::TimerId device_timer = 0;
  // Each device's JSON but its age, as its entry and turnaround were at its last change.
  struct CachedDevice {
    bool valid = false;
    std::uint64_t changes = 0;
    DeviceJsonParts parts;
  };
  std::vector<CachedDevice> device_json;
  EventLoop::TimerId flush_timer = 0;  ///< armed while events wait to be sent

  // Who may do what.
  bool listen_loopback = false;  ///< the console listens on a loopback address
  bool users_configured = false;
  std::string users_file;
  bool tls = false;
  std::string daemon_said;              ///< libmicrohttpd's last message, for a start that fails
  std::int64_t daemon_log_minute = -1;  // its messages logged in this minute
  int daemon_log_count = 0;
  Sessions sessions;
  LoginLimiter login_limiter;
  std::int64_t failed_log_minute = -1;  // the failed logins logged in this minute
  int failed_log_count = 0;
  int failed_log_suppressed = 0;

  // Work that may block, off the loop: password checks one at a time (each takes 64 MiB
  // and a good part of a second), history queries beside them.
  OffLoopWorker logins;
  OffLoopWorker queries;

  // Requests whose answers are being worked out: their connections are suspended.
  struct Waiting {
    MHD_Connection* connection = nullptr;
    RequestState* state = nullptr;
    bool suspended = false;
  };
  std::map<std::uint64_t, Waiting> waiting;
  std::uint64_t next_waiting = 1;

  Impl(EventLoop& l, DeviceBoard& b, WebSources s, WebLimits lim);
  ~Impl() { DropServedFiles(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Versions the links of the loaded files and makes their answers; false when
  /// libmicrohttpd makes none.
  bool PrepareServedFiles(std::string& error);
  void DropServedFiles();

  void Run();
  void Reschedule();
  /// Queues an event for every stream; they are woken to send it within kStreamFlushGap.
  void Push(const std::string& event);
  void FlushStreams();
  void Wake(Stream& s);
  void ArmKeepAlive();
  void SendDeviceEvents();
  std::string DeviceJson(const BoardEntry& e, std::size_t index, double now);
  /// The device's place on the board by its name; false when there is none.
  bool FindDevice(const std::string& name, std::size_t& index) const;

  static MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* upload_size,
                           void** con_cls);
  static void Completed(void* cls, MHD_Connection* c, void** con_cls,
                        MHD_RequestTerminationCode code);
  static ssize_t ReadStream(void* cls, uint64_t pos, char* buf, size_t max);
  /// libmicrohttpd's messages (a failed TLS handshake, ...): logged a few a minute, as
  /// what a peer sends may cause them.
  static void DaemonLog(void* cls, const char* format, va_list args);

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
  MHD_Result SendAnswer(MHD_Connection* c, const WebAnswer& answer);

  /// Answers the request later: `start` begins the work and is handed the callback
  /// that gives the answer (on the loop's thread; it may be called before `start`
  /// returns). Until then the connection is suspended and costs the loop nothing.
  MHD_Result Defer(MHD_Connection* c, RequestState& state,
                   const std::function<void(AnswerDone)>& start);
  void FinishWaiting(std::uint64_t key, WebAnswer answer);
  /// Ends every deferred request with 503 (the server is stopping).
  void EndWaiting();

  /// Whether this request may be answered, from its cookie and token headers.
  AuthDecision Check(MHD_Connection* c, bool changes_something);
  /// Seconds of the steady clock, the time sessions and the login limit count in.
  static std::int64_t SteadySeconds();
  /// The value of a request header or a query argument; "" when absent.
  static std::string Header(MHD_Connection* c, const char* name);
  static std::string Argument(MHD_Connection* c, const char* name);
  /// The peer's address as text ("127.0.0.1", "::1"), for the login limit.
  static std::string PeerAddress(MHD_Connection* c);
  static bool PeerIsLoopback(MHD_Connection* c);

  // The routes, each answered in its own file.
  MHD_Result Devices(MHD_Connection* c, const std::string& rest);
  MHD_Result Events(MHD_Connection* c);
  MHD_Result Static(MHD_Connection* c, const std::string& url);
  // Logins (web_auth_routes.cpp).
  MHD_Result Login(MHD_Connection* c, RequestState& state);
  MHD_Result Logout(MHD_Connection* c, const AuthDecision& who);
  MHD_Result Session(MHD_Connection* c);
  void FinishLogin(const std::string& user, const std::string& address, bool readable, bool ok,
                   const std::string& error, const AnswerDone& done);
  void LogFailedLogin(const std::string& user, const std::string& address);
  // Controls (web_control_route.cpp): `who` has passed Check with its token.
  MHD_Result PostControl(MHD_Connection* c, RequestState& state, std::size_t device,
                         const AuthDecision& who);
  // The history and the audit (web_history_routes.cpp).
  MHD_Result Records(MHD_Connection* c, RequestState& state, std::size_t device);
  MHD_Result Audit(MHD_Connection* c, RequestState& state, std::size_t device);

  // --- The history routes' own (web_history_routes.cpp) ---
  /// Each device's register map for its stored records (null: none), by board place.
  std::vector<std::shared_ptr<const regmap::RegisterMap>> record_maps;
  /// The queries worker's read-only connection to the history, opened on first use and
  /// again after a failure; used on the worker's thread only.
  struct HistoryReading;
  std::shared_ptr<HistoryReading> history_reading;
  /// Answers the request with what `read` makes of the history, run on the queries
  /// worker; 503 with Retry-After when too many wait.
  MHD_Result QueryHistory(MHD_Connection* c, RequestState& state,
                          std::function<WebAnswer(HistoryStore& history)> read);
  // --- end of the history routes' own ---
};
