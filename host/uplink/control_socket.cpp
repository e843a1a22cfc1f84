/*
 * Serves control requests from local programs over a Unix stream socket: it checks the peer, reads
 * one line, queues the control and answers with one JSON line before closing. A connection passes
 * from Admit() through ReadRequest() and Handle() to Answer() and Flush(), and Refuse() joins that
 * path at Answer(). Queued controls are tracked apart from connections, so an outcome reaches the
 * audit trail even when its client has left. Callbacks carry ids and keys and look them up again,
 * because the connection may be gone by then. Close() erases the connection, so references to it
 * end with any call that can lead there.
 */
#include "control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <json/reader.h>
#include <json/writer.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "log.h"

namespace {

constexpr std::uint64_t kRefusalsAuditedPerMinute = 10;  // per user, one by one
// Local requests' audit keys are apart from the broker's, which count up from 1.
constexpr std::uint64_t kFirstAuditKey = std::uint64_t{1} << 63;
// During bind the umask is 0777 & ~0660 = 0117, so the socket file comes out as 0660: its owner
// and group can connect, other users cannot unless they are root.
constexpr mode_t kSocketMode = 0660;
// Local controls queued per device and not ended yet, as for the broker's.
constexpr int kPendingControlsLimit = 8;

// The empty indentation puts the object on a single line. Answers depend on that, because a
// newline marks their end.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool OnlyMembers(const Json::Value& object, const std::vector<std::string>& allowed,
                 std::string& reason) {
  for (const std::string& name : object.getMemberNames()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      reason = "unknown member \"" + EscapeText(name) + "\"";
      return false;
    }
  }
  return true;
}

// The named form's value as the resolver reads it: a number or a text, as written.
bool ReadValueText(const Json::Value& value, std::string& text, std::string& reason) {
  if (value.isString()) {
    text = value.asString();
  } else if (value.isNumeric() && !value.isBool()) {
    text = Compact(value);
  } else {
    reason = "\"value\" must be a number or a text";
    return false;
  }
  return true;
}

// Falls back to the number when the user has no entry or the lookup fails, so uid 1234 without an
// entry is named "1234" and the result is not left empty.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The peer's groups as they were when it connected. SO_PEERGROUPS gives the process's
// own list, which no later change to the group database affects and which a process that
// dropped its groups no longer has; getgrouplist (the user's groups in the database) is
// the fallback where the kernel or an emulator does not give the option.
std::vector<gid_t> PeerGroups(int fd, uid_t uid, gid_t gid) {
  std::vector<gid_t> groups(64);
  // The first try has room for 64 groups. For a longer list the kernel answers ERANGE and puts the
  // size it needs in `len`, so 100 groups of 4 bytes give 400, and the second try has room for
  // 101.
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      // The primary group need not be in the supplementary list, so it is added. A duplicate does
      // no harm, as the list is only searched.
      groups.push_back(gid);
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  groups.assign(64, 0);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {gid};
  }
  int count = static_cast<int>(groups.size());
  // A negative return means the array was too small, and `count` then holds the number needed,
  // which sizes the second try. If that fails as well, the peer is left with its primary group
  // alone.
  if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {gid};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

bool ReadPeer(int fd, PeerIdentity& peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected; nothing the client writes on
  // the socket can change them.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  peer.uid = cred.uid;
  peer.pid = cred.pid;
  peer.groups = PeerGroups(fd, cred.uid, cred.gid);
  return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // One byte is kept for the terminating zero, which the cleared structure already holds: with the
  // 108 bytes Linux gives, the longest path has 107. An empty path is refused because a leading
  // zero byte means an abstract address, not a file.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "control socket " + EscapeText(path) + ": the path must have 1 to " +
            std::to_string(sizeof address.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// True when something accepts connections at `address` now.
bool SomeoneListens(const sockaddr_un& address) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return live;
}

// A socket left at `path` by a host that ended without removing it goes; anything else
// there (a live socket, a file, a symbolic link) stays and is the error.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& address, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a socket counts as something that is not
  // a socket and is left in place.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = "control socket " + EscapeText(path) + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error = "control socket " + EscapeText(path) +
            ": something that is not a socket is there; it is left alone";
    return false;
  }
  if (SomeoneListens(address)) {
    error = "control socket " + EscapeText(path) +
            ": another host is listening on it (is qrxhost running already?)";
    return false;
  }
  // ENOENT means that the file went away after lstat saw it. The path is free, which is all that
  // is wanted.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "control socket " + EscapeText(path) +
            ": cannot remove the stale socket: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ParseLocalRequest(const std::string& line, LocalRequest& request, std::string& reason) {
  Json::Value root;
  std::string why;
  if (!ParseStrictJson(line, root, why)) {
    reason = "the request is not valid JSON: " + why;
    return false;
  }
  if (!root.isObject()) {
    reason = "the request must be a JSON object";
    return false;
  }
  // On a non-const value, [] adds a null member when the name is absent, so a missing "device" and
  // a null one get the same refusal. Members whose absence has a message of its own are therefore
  // tested with isMember before [] is used on them.
  const Json::Value& device = root["device"];
  if (!device.isString() || device.asString().empty()) {
    reason = "\"device\" must be a text that is not empty";
    return false;
  }
  request = LocalRequest{};
  request.device = device.asString();
  // Either member selects the named form, and its list of allowed members then rules out a
  // mixture: a request with "name" and "code" is refused for the unknown member "code".
  if (root.isMember("name") || root.isMember("value")) {
    if (!OnlyMembers(root, {"device", "name", "value"}, reason)) return false;
    const Json::Value& name = root["name"];
    if (!name.isString() || name.asString().empty()) {
      reason = "\"name\" must be a text that is not empty";
      return false;
    }
    if (!root.isMember("value")) {
      reason = "a control by name needs \"value\"";
      return false;
    }
    request.form = LocalRequest::Form::kNamed;
    request.name = name.asString();
    return ReadValueText(root["value"], request.value_text, reason);
  }
  if (!OnlyMembers(root, {"device", "code", "request"}, reason)) return false;
  if (!root.isMember("code")) {
    reason = "the request needs \"code\" and \"request\", or \"name\" and \"value\"";
    return false;
  }
  if (!ReadControlCode(root["code"], request.control.code, reason)) return false;
  if (!root.isMember("request")) {
    reason = "the request needs \"request\", the control's JSON object";
    return false;
  }
  if (!CheckControlRequest(root["request"], reason)) return false;
  request.control.json = Compact(root["request"]);
  return true;
}

bool PeerMayControl(const PeerPolicy& policy, const PeerIdentity& peer) {
  if (peer.uid == 0 || peer.uid == policy.own_uid) return true;
  // Without a configured group the test ends here, and just root and the host's own user are let
  // in.
  return policy.group &&
         std::find(peer.groups.begin(), peer.groups.end(), *policy.group) != peer.groups.end();
}

std::string PeerOrigin(const PeerIdentity& peer) {
  return "local: user " + EscapeText(peer.user) + " (uid " + std::to_string(peer.uid) + "), pid " +
         std::to_string(peer.pid);
}

std::string LocalOutcomeAnswer(const LocalRequest& request, int result, const std::string& outcome,
                               const std::string& text) {
  Json::Value answer(Json::objectValue);
  answer["device"] = request.device;
  if (request.form == LocalRequest::Form::kNamed) answer["name"] = request.name;
  answer["code"] = request.control.code;
  // A result of -1 means that the device's result was not known when the answer was made, as for
  // "pending" and "interrupted".
  answer["result"] = result;
  answer["outcome"] = outcome;
  answer["text"] = text;
  return Compact(answer) + "\n";
}

std::string LocalRefusalAnswer(const std::string& reason) {
  Json::Value answer(Json::objectValue);
  answer["outcome"] = "refused";
  answer["reason"] = reason;
  return Compact(answer) + "\n";
}

ControlSocket::ControlSocket(EventLoop& events, PeerPolicy policy, std::vector<std::string> devices,
                             Reporter report, AuditSink audit, Limits limits)
    : events_(events),
      policy_(policy),
      devices_(std::move(devices)),
      report_(std::move(report)),
      audit_(std::move(audit)),
      limits_(limits),
      next_audit_key_(kFirstAuditKey),
      refusals_(kRefusalsAuditedPerMinute) {}

ControlSocket::~ControlSocket() { Stop(); }

bool ControlSocket::Listen(const std::string& path, std::string& error) {
  sockaddr_un address;
  // A leftover file has to go before bind, which fails when anything exists at the path.
  if (!FillAddress(path, address, error) || !ClearStaleSocket(path, address, error)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "control socket: " + std::string(std::strerror(errno));
    return false;
  }
  // bind creates the file under the umask, and never through a symbolic link; the mode is
  // set by the umask so that the socket is never open wider, not even for a moment.
  const mode_t old_mask = umask(0777 & ~kSocketMode);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  // The umask belongs to the whole process, so it is put back straight after bind, whether or not
  // bind worked.
  umask(old_mask);
  struct stat st {};
  // lstat notes the device and inode of the file just made, by which Stop() later recognises it as
  // this host's own.
  if (bound != 0 || listen(fd, static_cast<int>(kMaxConnections)) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    error = "control socket " + EscapeText(path) + ": " +
            std::strerror(bound != 0 ? bind_errno : errno);
    // The file is removed only if bind made it; after a failed bind, whatever lies at the path
    // belongs to someone else.
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return false;
  }
  listen_watch_ =
      events_.Watch(fd, {true, false, false}, [this](std::uint32_t) { OnAcceptable(); });
  if (listen_watch_ == 0) {
    error = "control socket " + EscapeText(path) + ": " + events_.Error();
    unlink(path.c_str());
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  path_ = path;
  bound_dev_ = st.st_dev;
  bound_ino_ = st.st_ino;
  return true;
}

void ControlSocket::Stop() {
  // Waiting requests are audited and answered first, while their connections still exist. Clearing
  // waiting_ afterwards makes a late Ended() find no key and return, so no request gets a second
  // outcome.
  for (auto& entry : waiting_) {
    const std::uint64_t id = entry.second.connection;
    const std::string reason = "interrupted: the host was stopped before the device had it";
    audit_(AuditJob{entry.first, true, AuditTimeNow(), {}, {}, {}, "interrupted", reason, -1});
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      // Best effort: the answer is short and the socket's buffer empty.
      const std::string line = LocalOutcomeAnswer(found->second.request, -1, "interrupted", reason);
      [[maybe_unused]] const ssize_t n =
          send(found->second.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  waiting_.clear();
  pending_.clear();
  Summarise(refusals_.TakeAll());
  while (!connections_.empty()) Close(connections_.begin()->first);
  if (summary_timer_ != 0) events_.CancelTimer(summary_timer_);
  summary_timer_ = 0;
  // A second Stop(), such as the destructor's after an explicit one, ends here and leaves the path
  // alone.
  if (listen_fd_ < 0) return;
  // The watch goes before the descriptor is closed, so that it cannot refer to a number the system
  // has since given to another file.
  events_.Unwatch(listen_watch_);
  close(listen_fd_);
  listen_fd_ = -1;
  // Only our own socket goes: another host may have replaced it meanwhile.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_) {
    unlink(path_.c_str());
  }
}

void ControlSocket::OnAcceptable() {
  // One wake-up may stand for several connections, so they are taken until accept has none left.
  // The listener is non-blocking, so the last call returns instead of waiting.
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
    Admit(fd);
  }
}

void ControlSocket::Admit(int fd) {
  // Over the limit no Connection is made: the client gets one attempt at a short answer, and
  // neither the refusal limiter nor the audit trail hears of it.
  if (connections_.size() >= kMaxConnections) {
    const std::string line = LocalRefusalAnswer("busy: too many local requests at once");
    [[maybe_unused]] const ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    close(fd);
    return;
  }
  // Callbacks hold this id and not the descriptor, because the system reuses descriptor numbers. A
  // late callback for a closed connection then finds nothing, rather than somebody else's
  // connection.
  const std::uint64_t id = next_id_++;
  Connection& c = connections_[id];
  c.fd = fd;
  c.watch = events_.Watch(fd, {true, false, false},
                          [this, id](std::uint32_t events) { OnEvents(id, events); });
  if (c.watch == 0) {
    close(fd);
    connections_.erase(id);
    return;
  }
  const bool read = ReadPeer(fd, c.peer);
  // The name has to be set before any Refuse(), which counts refusals by it and puts it in the
  // reported origin.
  if (read) c.peer.user = UserNameOf(c.peer.uid);
  if (!read) {
    c.peer.user = "unknown";
    return Refuse(id, {}, {}, "the peer's credentials cannot be read");
  }
  if (!PeerMayControl(policy_, c.peer)) {
    return Refuse(id, {}, {},
                  "user " + c.peer.user + " (uid " + std::to_string(c.peer.uid) +
                      ") may not control this host (only its own user, root and the group " +
                      "qrx may)");
  }
  // This one period covers the whole request line. Reading does not arm the timer again, so a
  // client sending a byte now and then gains no time.
  ArmTimer(id, limits_.idle);
}

const std::string& ControlSocket::UserNameOf(uid_t uid) {
  const auto found = user_names_.find(uid);
  if (found != user_names_.end()) return found->second;
  // The cache is emptied as a whole when full, which bounds it without tracking age. The returned
  // reference may end with the next call, so callers copy the name.
  if (user_names_.size() >= kUserNamesKept) user_names_.clear();
  return user_names_[uid] = UserName(uid);
}

void ControlSocket::ArmTimer(std::uint64_t id, std::chrono::milliseconds after) {
  Connection& c = connections_.at(id);
  // A connection has one timer, and arming it replaces the earlier one. Its meaning follows from
  // the state when it fires: a queued request is answered "pending", an unread answer closes the
  // connection, and an unfinished line is refused.
  if (c.timer != 0) events_.CancelTimer(c.timer);
  c.timer = events_.AddTimer(Clock::now() + after, [this, id] {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // The timer has fired, so its number is forgotten first; otherwise the Close() or ArmTimer()
    // reached from here would cancel a timer that no longer exists.
    found->second.timer = 0;
    if (found->second.waiting) {
      // Cleared before answering, so that the real outcome, when it comes, is audited by Ended()
      // but not sent as a second answer.
      found->second.waiting = false;
      const std::string reason =
          "no outcome within " + std::to_string(limits_.outcome.count() / 1000) +
          " s; the request stays queued and its outcome goes to the audit trail";
      return Answer(id, LocalOutcomeAnswer(found->second.request, -1, "pending", reason));
    }
    if (!found->second.out.empty()) return Close(id);  // an answer nobody reads
    Refuse(id, found->second.in, {},
           "no complete request line within " + std::to_string(limits_.idle.count()) + " ms");
  });
}

void ControlSocket::OnEvents(std::uint64_t id, std::uint32_t events) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  // Once there is an answer, input no longer matters: an error or hang-up ends the connection, and
  // any other event is taken as a chance to send more.
  if (!c.out.empty()) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) return Close(id);
    return Flush(id);
  }
  if (c.waiting) {
    // Nothing more is taken from a client whose request is queued (what it sends is
    // dropped); its going away is noted.
    char chunk[256];
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    // Zero bytes also means a client that merely shut down its sending side, so a client has to
    // keep both directions open until it has its answer.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Close(id);  // the outcome still goes to the audit trail
    }
    return;
  }
  ReadRequest(id);
}

void ControlSocket::ReadRequest(std::uint64_t id) {
  Connection& c = connections_.at(id);
  char chunk[1024];
  for (;;) {
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return Close(id);
    }
    if (n == 0) return Close(id);  // gone before its request was whole: nothing to answer
    // One byte beyond the limit is let in, to make room for the newline or to show that the line
    // is too long. With a limit of 10, 8 bytes held and 5 read, 3 are taken; if the eleventh byte
    // is the newline, the line of 10 is accepted.
    const std::size_t room = kMaxRequest + 1 - c.in.size();
    const std::size_t take = std::min(static_cast<std::size_t>(n), room);
    c.in.append(chunk, take);
    const auto newline = c.in.find('\n');
    if (newline != std::string::npos) {
      // Whatever follows the first newline is dropped, since a connection carries one request.
      c.in.resize(newline);
      return Handle(id);
    }
    if (c.in.size() > kMaxRequest) {
      c.in.resize(kMaxRequest);
      return Refuse(id, c.in, {},
                    "the request is longer than " + std::to_string(kMaxRequest) + " bytes");
    }
  }
}

void ControlSocket::Handle(std::uint64_t id) {
  Connection& c = connections_.at(id);
  std::string reason;
  if (!ParseLocalRequest(c.in, c.request, reason)) return Refuse(id, c.in, {}, reason);
  const std::string device = c.request.device;
  if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
    return Refuse(id, c.in, device, "no device of that name");
  }
  if (c.request.form == LocalRequest::Form::kNamed) {
    // Controls by name: the resolver turns the name and value into a code and request.
    if (!resolver_) return Refuse(id, c.in, device, "controls by name are not available");
    if (!resolver_(c.request, c.request.control, reason)) return Refuse(id, c.in, device, reason);
  }
  if (!control_sink_) return Refuse(id, c.in, device, "controls cannot be queued");
  int& pending = pending_[device];
  // The count includes controls whose client has left or was told "pending", as it falls only when
  // a control ends. With 8 waiting, the ninth is refused, however many connections are open.
  if (pending >= kPendingControlsLimit) {
    return Refuse(id, c.in, device, "too many local controls are waiting for this device");
  }
  ++pending;
  // The audit entry, the waiting_ entry and the timer are all in place before the sink is called,
  // because Ended() needs them and the outcome may arrive at any time from then on.
  const std::uint64_t key = next_audit_key_++;
  audit_(AuditJob{
      key, false, AuditTimeNow(), PeerOrigin(c.peer), c.in, device, "queued", {}, std::nullopt});
  c.waiting = true;
  c.audit_key = key;
  waiting_[key] = Waiting{id, device};
  ArmTimer(id, limits_.outcome);
  // The line may end the control after this is gone (a stop): then it is not told.
  const std::weak_ptr<int> alive = alive_;
  ControlDone done = [this, alive, id, key](int result, const std::string& outcome,
                                            const std::string& text) {
    if (!alive.expired()) Ended(id, key, result, outcome, text);
  };
  if (!control_sink_(device, c.request.control, done)) {
    // A control the line does not take ends like any other, which gives its place in the count
    // back and completes the "queued" entry already audited.
    Ended(id, key, 3, "refused", "the device's line cannot take it");
  }
}

void ControlSocket::Ended(std::uint64_t id, std::uint64_t key, int result,
                          const std::string& outcome, const std::string& text) {
  const auto waiting = waiting_.find(key);
  // Erasing the key below makes each request end once; a second report for the same key stops
  // here.
  if (waiting == waiting_.end()) return;  // ended already (a stop)
  const std::string reason = result == 1 ? std::string() : EscapeText(text);
  const auto found = connections_.find(id);
  const std::string device = waiting->second.device;
  waiting_.erase(waiting);
  // The entry is erased at zero, so the map holds just the devices that have controls waiting.
  if (--pending_[device] <= 0) pending_.erase(device);
  audit_(AuditJob{key, true, AuditTimeNow(), {}, {}, device, outcome, reason, result});
  // The audit entry is written before this test, so it is made even when the client has gone or
  // was already told "pending".
  if (found == connections_.end() || !found->second.waiting) return;
  found->second.waiting = false;
  Answer(id, LocalOutcomeAnswer(found->second.request, result, outcome, text));
}

void ControlSocket::Refuse(std::uint64_t id, const std::string& text, const std::string& device,
                           const std::string& reason) {
  Connection& c = connections_.at(id);
  // The limiter decides separately whether this refusal is reported and whether it is audited.
  // What it holds back is counted per user and comes out later as a summary.
  const RefusalLimiter::Decision decision = refusals_.Note(c.peer.user, Clock::now());
  if (decision.log) {
    report_("control socket: refused a request from " + PeerOrigin(c.peer) + ": " +
            EscapeText(reason));
  }
  if (decision.audit) {
    // The entry carries its result at once and uses up a key of its own, so no finishing entry
    // follows it.
    audit_(AuditJob{next_audit_key_++, false, AuditTimeNow(), PeerOrigin(c.peer), text, device,
                    "refused", reason, 3});
  }
  ArmSummaryTimer();
  // This comes last because answering may close the connection, and `text` is often that
  // connection's own input buffer.
  Answer(id, LocalRefusalAnswer(reason));
}

void ControlSocket::Answer(std::uint64_t id, std::string line) {
  Connection& c = connections_.at(id);
  c.out = std::move(line);
  c.sent = 0;
  // The timer is armed before Flush(), which may send everything and close at once; arming it
  // afterwards would look up a connection that is gone.
  ArmTimer(id, limits_.idle);  // a client that does not read its answer is dropped too
  Flush(id);
}

void ControlSocket::Flush(std::uint64_t id) {
  Connection& c = connections_.at(id);
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error that closes this connection,
    // instead of a SIGPIPE that would end the process by default.
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // `sent` keeps the position, so when 200 of 300 bytes were taken, the next writable event
        // goes on from byte 200. Reading is switched off meanwhile, so unread input cannot keep
        // waking the loop.
        events_.SetInterest(c.watch, {false, true, false});
        return;
      }
      if (errno == EINTR) continue;
      return Close(id);
    }
    c.sent += static_cast<std::size_t>(n);
  }
  Close(id);
}

void ControlSocket::Close(std::uint64_t id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  if (c.timer != 0) events_.CancelTimer(c.timer);
  events_.Unwatch(c.watch);
  close(c.fd);
  connections_.erase(found);
}

void ControlSocket::ArmSummaryTimer() {
  const auto next = refusals_.NextEnd();
  // One timer serves all users: it is set for the next end the limiter names, and is armed again
  // after it fires while there are more to come.
  if (!next || summary_timer_ != 0) return;
  summary_timer_ = events_.AddTimer(*next, [this] {
    // Reset first, or the ArmSummaryTimer() below would take the timer for a running one and set
    // no other.
    summary_timer_ = 0;
    SummariseEndedRefusals(Clock::now());
    ArmSummaryTimer();
  });
}

void ControlSocket::SummariseEndedRefusals(Clock::time_point now) {
  Summarise(refusals_.TakeEnded(now));
}

void ControlSocket::Summarise(const std::vector<RefusalLimiter::Summary>& ended) {
  for (const RefusalLimiter::Summary& s : ended) {
    const std::string who = "local: user " + EscapeText(s.source);
    // The two counts are independent, so a user may get a report line, an audit entry or both.
    // With `not_audited` at 15, a single entry says "15 more refused requests", with no device
    // because they may have named several.
    if (s.not_logged > 0) {
      report_("control socket: refused " + std::to_string(s.not_logged) +
              " more requests from user " + EscapeText(s.source) + " since the line before");
    }
    if (s.not_audited > 0) {
      audit_(AuditJob{next_audit_key_++,
                      false,
                      AuditTimeNow(),
                      who,
                      {},
                      {},
                      "refused",
                      std::to_string(s.not_audited) + " more refused requests from " + who,
                      3});
    }
  }
}
