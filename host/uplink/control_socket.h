// The host's local control path: a Unix stream socket on the event loop, one request per
// connection, one line of JSON each way. Who may connect is judged by the peer's
// credentials as the kernel gives them; every request, accepted or refused, goes to the
// same audit trail as the broker's, and refusals beyond a few a minute per user are
// counted only. The event loop thread's only; nothing here blocks.
//
//   in:  {"device": "boiler", "code": 320, "request": {"signal_id": "140800280010"}}
//   out: {"device": "boiler", "code": 320, "result": 1, "outcome": "acknowledged",
//         "text": "..."}
//   out: {"outcome": "refused", "reason": "no device of that name"}   (before the line)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit_job.h"
#include "control_request.h"
#include "event_loop.h"
#include "poll_loop.h"
#include "refusal_limiter.h"

/// A request line read from the socket: by code today, by name once names resolve.
struct LocalRequest {
  enum class Form { kCode, kNamed };
  Form form = Form::kCode;
  std::string device;
  ControlRequest control{0, ""};  ///< kCode: the code and its request, compact JSON
  std::string name, value_text;   ///< kNamed: the control's name and its value as written
};

/// Reads one request line strictly: an object with "device" (a text that is not empty)
/// and either "code" and "request" (checked as every control path checks them) or "name"
/// and "value"; no other member. False and `reason` otherwise.
bool ParseLocalRequest(const std::string& line, LocalRequest& request, std::string& reason);

/// Who may control the host: its own user, root, and members of its control group.
struct PeerPolicy {
  uid_t own_uid = 0;
  std::optional<gid_t> group;  ///< none: there is no such group on this system
};
/// The peer's credentials, as the kernel gave them when it connected.
struct PeerIdentity {
  uid_t uid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;  ///< primary and supplementary
  std::string user;           ///< the uid's name, or the number when it has none
};
bool PeerMayControl(const PeerPolicy& policy, const PeerIdentity& peer);
/// How the audit and the log name a peer: "local: user nobody (uid 65534), pid 812".
std::string PeerOrigin(const PeerIdentity& peer);

/// The answer line to a request that ended with the device's outcome.
std::string LocalOutcomeAnswer(const LocalRequest& request, int result, const std::string& outcome,
                               const std::string& text);
/// The answer line to a request refused before it reached a line.
std::string LocalRefusalAnswer(const std::string& reason);

class ControlSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string&)>;
  using AuditSink = std::function<void(AuditJob)>;
  using ControlDone = PollLoop::NamedControlDone;
  /// Queues a control on the device's line; false when it cannot be queued.
  using ControlSink =
      std::function<bool(const std::string& device, ControlRequest request, ControlDone done)>;
  /// Turns a request by name into a control; false and `reason` when it cannot.
  using NameResolver = std::function<bool(const LocalRequest& request, ControlRequest& control,
                                          std::string& reason)>;

  static constexpr std::size_t kMaxRequest = 4096;
  static constexpr std::size_t kMaxConnections = 16;

  struct Limits {
    std::chrono::milliseconds idle{3000};      ///< for the request line to come whole
    std::chrono::milliseconds outcome{60000};  ///< for the device's outcome
  };

  ControlSocket(EventLoop& events, PeerPolicy policy, std::vector<std::string> devices,
                Reporter report, AuditSink audit, Limits limits);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  void SetControlSink(ControlSink sink) { control_sink_ = std::move(sink); }
  void SetNameResolver(NameResolver resolver) { resolver_ = std::move(resolver); }

  /// Creates the socket at `path` (mode 0660) and listens on the loop. A stale socket
  /// there is replaced; a live one, or anything that is not a socket, is an error.
  bool Listen(const std::string& path, std::string& error);
  /// Answers the requests still waiting, closes every connection and removes the socket.
  void Stop();
  /// The audit rows and log lines of refusal minutes that have ended by `now`.
  void SummariseEndedRefusals(Clock::time_point now);

  std::size_t Connections() const { return connections_.size(); }

 private:
  struct Connection {
    int fd = -1;
    EventLoop::WatchId watch = 0;
    EventLoop::TimerId timer = 0;
    PeerIdentity peer;
    std::string in, out;
    std::size_t sent = 0;
    bool waiting = false;  ///< handed to a line; the answer comes with the outcome
    std::uint64_t audit_key = 0;
    LocalRequest request;
  };

  void OnAcceptable();
  void Admit(int fd);
  void OnEvents(std::uint64_t id, std::uint32_t events);
  void ReadRequest(std::uint64_t id);
  void Handle(std::uint64_t id);
  void Refuse(std::uint64_t id, const std::string& text, const std::string& device,
              const std::string& reason);
  void Answer(std::uint64_t id, std::string line);
  void Flush(std::uint64_t id);
  void Ended(std::uint64_t id, std::uint64_t audit_key, int result, const std::string& outcome,
             const std::string& text);
  void Close(std::uint64_t id);
  const std::string& UserNameOf(uid_t uid);
  void ArmTimer(std::uint64_t id, std::chrono::milliseconds after);
  void ArmSummaryTimer();
  void Summarise(const std::vector<RefusalLimiter::Summary>& ended);

  EventLoop& events_;
  PeerPolicy policy_;
  std::vector<std::string> devices_;
  Reporter report_;
  AuditSink audit_;
  Limits limits_;
  ControlSink control_sink_;
  NameResolver resolver_;
  int listen_fd_ = -1;
  EventLoop::WatchId listen_watch_ = 0;
  EventLoop::TimerId summary_timer_ = 0;
  std::string path_;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  std::uint64_t next_id_ = 1, next_audit_key_ = 1;
  std::map<std::uint64_t, Connection> connections_;
  struct Waiting {
    std::uint64_t connection;  ///< gone when it is no longer in connections_
    std::string device;
  };
  std::map<std::uint64_t, Waiting> waiting_;  ///< by audit key, until the outcome
  std::map<std::string, int> pending_;        ///< waiting controls by device
  // The peers' user names, looked up once (the user database may be a network's).
  static constexpr std::size_t kUserNamesKept = 64;
  std::map<uid_t, std::string> user_names_;
  RefusalLimiter refusals_;  ///< by peer user
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
