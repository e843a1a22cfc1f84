/*
 * Keeps one MQTT connection going through libmosquitto, driven by the event loop. Tick starts an
 * attempt when the back-off has passed: MakeConnection builds a new library object, a helper
 * thread looks up the host and starts the connect, and OnStarterDone takes the result back. From
 * then on OnReadable, OnWritable and Tick run the library's own steps and pass each result to
 * CheckLoopResult. A loss goes through Fail, which destroys the object and sets the time of the
 * next attempt; Stop and a will that cannot be made end the cycle.
 */
#include "mqtt_client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log.h"

namespace {

// The library's global set-up runs once per process, however many clients are made.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ConnackText(int rc) {
  switch (rc) {
    case 1:
      return "the broker refused the protocol version";
    case 2:
      return "the broker refused the client id";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "the broker refused the login: bad user name or password";
    case 5:
      return "the broker refused the login: not authorised";
    default:
      return std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
  }
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// An error of the connection's socket (errno), in words that say what happened.
std::string SocketErrorText(MqttPhase phase, int error_number) {
  switch (error_number) {
    case 0:  // libmosquitto's read met the end of the stream
    case EPIPE:
      return phase == MqttPhase::kConnected
                 ? "the broker closed the connection"
                 : "the broker closed the connection before the login completed";
    case ECONNRESET:
      return "the broker reset the connection";
    case ECONNREFUSED:
      return "the broker's address refused the connection (nothing listens on that port)";
    case ETIMEDOUT:
      return "the connection timed out: the broker's address stopped answering";
    default:
      return std::string("the connection failed: ") + std::strerror(error_number);
  }
}

}  // namespace

// Turns a library result into words for the log, with the phase deciding how the same code reads:
// a lost connection before the login is told apart from one after it. `error_number` matters for
// MOSQ_ERR_ERRNO alone, and the TLS text is added in brackets where TLS may be the cause.
std::string LossReason(MqttPhase phase, int rc, int error_number, const std::string& tls_error,
                       int keepalive_s) {
  const std::string tls = tls_error.empty() ? "" : " (" + tls_error + ")";
  switch (rc) {
    case MOSQ_ERR_CONN_LOST:
      return SocketErrorText(phase, 0) + tls;
    case MOSQ_ERR_ERRNO:
      return SocketErrorText(phase, error_number) + tls;
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker to the keep-alive ping within " +
             Seconds(std::chrono::seconds(keepalive_s));
    case MOSQ_ERR_TIMEOUT:
      return phase == MqttPhase::kTcpConnect
                 ? "no answer from the broker's address: the TCP connection was not set up "
                   "within " +
                       Seconds(HandshakeLimit(keepalive_s))
                 : "the broker accepted the connection but the login did not complete within " +
                       Seconds(HandshakeLimit(keepalive_s)) + tls;
    case MOSQ_ERR_PROTOCOL:
      return "the broker sent bytes that are not MQTT (a packet out of place)";
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
      return "the broker sent bytes that are not MQTT (a malformed packet)";
    case MOSQ_ERR_OVERSIZE_PACKET:
      return "the broker sent a packet larger than allowed";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return (phase == MqttPhase::kConnected ? "TLS error" : "the TLS handshake failed") + tls;
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
      return "the broker's host name could not be looked up";
    case MOSQ_ERR_NOMEM:
      return "out of memory";
    default: {
      const std::string text = mosquitto_strerror(rc);
      // The library's text for a code it does not know starts with "Unknown", so the number is
      // given instead.
      return text.rfind("Unknown", 0) == 0 ? "libmosquitto error " + std::to_string(rc) : text;
    }
  }
}

// Judges as many bytes as have arrived, so a short read is not taken for a wrong one: no bytes
// pass, 20 passes, 20 02 passes, 48 54 does not.
bool BeginsLikeConnack(const unsigned char* bytes, std::size_t n) {
  return (n < 1 || bytes[0] == 0x20) && (n < 2 || bytes[1] == 0x02);
}

std::string NotMqttReason(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
    if (i > 0) hex += ' ';
    // Each byte becomes two hex digits, high half first: 0x48 gives digits[4] and digits[8], "48".
    // At most eight bytes are shown.
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return "the broker's port answered with bytes that are not MQTT (" + hex +
         ", where a CONNACK begins 20 02)";
}

// The keep-alive held between 1 and 30 s: a keep-alive of 60 gives 30 s, one of 0 gives 1 s.
std::chrono::seconds HandshakeLimit(int keepalive_s) {
  return std::chrono::seconds(std::clamp(keepalive_s, 1, 30));
}

// The wait doubles with each failure: a count of 0 gives 1 s, 5 gives 32 s, and 6 or more gives 64
// s cut to 60 s. The shift stops at 6 and the count at 100, so neither can overflow.
std::chrono::milliseconds Backoff::Next() {
  const int shift = std::min(failures_, 6);
  if (failures_ < 100) ++failures_;
  return std::min(std::chrono::milliseconds(1000LL << shift), std::chrono::milliseconds(60000));
}

MqttClient::MqttClient(MqttSettings settings, std::string password, Handlers handlers)
    : settings_(std::move(settings)),
      password_(std::move(password)),
      handlers_(std::move(handlers)),
      starter_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  InitLibrary();
}

// AbandonHelper goes first: when a helper thread still uses the library object, it clears mosq_,
// so the destroy below does not pull the object from under the thread. It also detaches the
// thread, since destroying a joinable std::thread ends the process.
MqttClient::~MqttClient() {
  AbandonHelper();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (starter_fd_ >= 0) close(starter_fd_);
}

int MqttClient::Socket() const {
  // While starting, the helper thread is working on the object, so the loop is given no socket and
  // keeps its hands off it.
  if (mosq_ == nullptr || state_ == State::kStarting || state_ == State::kWaiting) return -1;
  return mosquitto_socket(mosq_);
}

bool MqttClient::WantsWrite() const {
  if (Socket() < 0) return false;
  // The end of a TCP connect shows as the socket turning writable, so write events are wanted even
  // though the library has nothing to send yet.
  if (state_ == State::kConnecting && !tcp_connected_) return true;
  return mosquitto_want_write(mosq_);
}

MqttPhase MqttClient::Phase() const {
  if (state_ == State::kConnected) return MqttPhase::kConnected;
  return tcp_connected_ ? MqttPhase::kHandshake : MqttPhase::kTcpConnect;
}

// Each attempt gets a new library object with every option set again, as DropConnection destroys
// the old one. On false, mosq_ is null again and `error` says why; the steps after a failed one
// are skipped, so the first error is the one told.
bool MqttClient::MakeConnection(std::string& error) {
  ++attempt_;
  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);
  int rc = MOSQ_ERR_SUCCESS;
  if (!handlers_.will) {  // else the helper thread sets it
    const std::string status_topic = settings_.topic_prefix + "/status";
    // The 7 is the length of "offline". The broker publishes this will, retained, when the
    // connection ends without a DISCONNECT.
    rc = mosquitto_will_set(mosq_, status_topic.c_str(), 7, "offline", 1, true);
  }
  if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                   password_.empty() ? nullptr : password_.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
    // Without a CA file of its own, the client trusts the system's certificates.
    if (settings_.ca_file.empty()) {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_tls_set(mosq_, settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str(),
                             settings_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                             settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                             settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(),
                             nullptr);
    }
    // The broker's certificate must verify and name the host we asked for.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot set up the MQTT client: " + Describe(rc);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return false;
  }
  return true;
}

// The look-up may block for seconds on a host name: a helper thread does it, with the
// start of the non-blocking connect, and signals the loop when done.
void MqttClient::StartHelper() {
  // The state changes before the thread exists, so that Socket() already answers -1 when the
  // thread first touches the object. The two flags belong to the previous attempt and must start
  // afresh.
  state_ = State::kStarting;
  connecting_since_ = Clock::now();
  tcp_connected_ = false;
  reply_checked_ = false;
  mosquitto* mosq = mosq_;
  const std::string host = settings_.host;
  const int port = settings_.port, keepalive = settings_.keepalive_s;
  // Its own descriptor of the eventfd: the client's may be closed before the thread ends.
  const int fd = fcntl(starter_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("cannot start a connection: ") + std::strerror(errno));
  auto result = std::make_shared<StartResult>();
  start_result_ = result;
  // Everything is captured by value and the result is shared, because AbandonHelper may detach
  // this thread and the client may be gone before it ends.
  starter_ = std::thread([mosq, host, port, keepalive, fd, result, make_will = handlers_.will] {
    MqttWill will;
    if (make_will && !make_will(will, result->will_error)) {
      // OnStarterDone knows a failed will by its text not being empty, so a failure without words
      // is given some.
      if (result->will_error.empty()) result->will_error = "the will could not be made";
    } else if (make_will) {
      result->rc =
          mosquitto_will_set(mosq, will.topic.c_str(), static_cast<int>(will.payload.size()),
                             will.payload.data(), will.qos, will.retain);
    }
    if (result->will_error.empty() && result->rc == MOSQ_ERR_SUCCESS) {
      result->rc = mosquitto_connect_async(mosq, host.c_str(), port, keepalive);
      // errno belongs to the thread, so it is carried to the loop thread in the result.
      result->error_number = errno;
    }
    const std::uint64_t one = 1;
    // The signal comes last, when the result is complete; the join in OnStarterDone then makes it
    // visible to the loop thread.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    close(fd);
  });
}

void MqttClient::OnStarterDone() {
  std::uint64_t count = 0;
  // Reading sets the eventfd's counter back to zero; otherwise it would stay readable and wake the
  // loop again and again.
  [[maybe_unused]] const ssize_t n = read(starter_fd_, &count, sizeof count);
  if (state_ != State::kStarting || !starter_.joinable()) return;
  starter_.join();
  // A will that cannot be made is not retried: the client stops for good and tells `halted`, where
  // a failed connect goes to Fail and its back-off.
  if (!start_result_->will_error.empty()) {
    DropConnection();
    state_ = State::kStopped;
    if (handlers_.halted) handlers_.halted(start_result_->will_error);
    return;
  }
  const int rc = start_result_->rc;
  if (rc != MOSQ_ERR_SUCCESS) {
    // LossOf reads errno, so the helper's value is put in place first.
    errno = start_result_->error_number;
    return Fail(LossOf(rc));
  }
  state_ = State::kConnecting;
}

// Does what depends on time in the present state and returns when to be called next: a second from
// now, or sooner when an attempt falls due. With 300 ms of back-off left it returns now + 300 ms;
// an attempt already overdue gives `now`.
MqttClient::Clock::time_point MqttClient::Tick(Clock::time_point now) {
  switch (state_) {
    case State::kWaiting:
      if (now >= next_attempt_) {
        std::string error;
        if (!MakeConnection(error)) {
          Fail(error);
          break;
        }
        StartHelper();
      }
      break;
    case State::kStarting:  // the look-up has its own time limits
      break;
    case State::kConnecting:
      // Passing success picks up a loss that a callback has noted. That may end in Fail, so the
      // state is looked at again before the time limit is applied.
      CheckLoopResult(MOSQ_ERR_SUCCESS);
      if (state_ == State::kConnecting &&
          now - connecting_since_ > HandshakeLimit(settings_.keepalive_s)) {
        Fail(LossOf(MOSQ_ERR_TIMEOUT));
      }
      break;
    case State::kConnected:
      CheckLoopResult(mosquitto_loop_misc(mosq_));
      break;
    case State::kStopped:
      break;
  }
  const auto soon = now + std::chrono::seconds(1);
  return state_ == State::kWaiting ? std::min(soon, std::max(now, next_attempt_)) : soon;
}

// A TLS handshake in progress continues through the read side, so both directions
// read first.
void MqttClient::OnReadable() { ReadPackets(); }

void MqttClient::OnWritable() {
  if (Socket() < 0) return;
  // The first writable event settles the TCP connect; the library is not called before that has
  // succeeded.
  if (state_ == State::kConnecting && !tcp_connected_ && !TcpConnectDone()) return;
  ReadPackets();
  // Reading may have failed and destroyed the object, so the socket is asked for again before the
  // write.
  if (Socket() < 0) return;
  CheckLoopResult(mosquitto_loop_write(mosq_, 1));
}

void MqttClient::ReadPackets() {
  if (Socket() < 0 || !ReplyIsMqtt()) return;
  CheckLoopResult(mosquitto_loop_read(mosq_, 1));
}

// The socket turns writable once the TCP connect has ended, in success or not.
bool MqttClient::TcpConnectDone() {
  // Set in failure too, since the connect has ended either way; the reason below therefore names
  // the TCP phase itself instead of asking Phase(), which would now say handshake.
  tcp_connected_ = true;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(Socket(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error == 0) return true;
  Fail(LossReason(MqttPhase::kTcpConnect, MOSQ_ERR_ERRNO, error, "", settings_.keepalive_s));
  return false;
}

// libmosquitto takes whatever arrives for a packet and may wait for the rest of one that
// never comes, so the broker's first bytes are judged before it reads them (over TLS
// the TLS library judges them).
bool MqttClient::ReplyIsMqtt() {
  if (reply_checked_ || settings_.tls || state_ != State::kConnecting) return true;
  unsigned char first[8];
  // MSG_PEEK leaves the bytes in the socket for the library's own read, and MSG_DONTWAIT keeps the
  // loop from blocking.
  const ssize_t n = recv(Socket(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return true;  // nothing yet, an end or an error: libmosquitto's read tells
  const auto got = static_cast<std::size_t>(n);
  if (!BeginsLikeConnack(first, got)) {
    Fail(NotMqttReason(first, got));
    return false;
  }
  // From here on this connection's reads go straight to the library.
  reply_checked_ = true;
  return true;
}

// libmosquitto's callbacks only note a loss; the connection is dropped here, once
// libmosquitto's own call has returned.
void MqttClient::CheckLoopResult(int rc) {
  if (state_ == State::kWaiting || state_ == State::kStopped) return;
  // A noted loss goes before `rc`, as the callback knew more: a refused login has its CONNACK text
  // there, while the library's result may be a general code. It is cleared before Fail so that it
  // cannot be charged to the next connection.
  if (!pending_loss_.empty()) {
    const std::string why = std::move(pending_loss_);
    pending_loss_.clear();
    return Fail(why);
  }
  if (rc == MOSQ_ERR_SUCCESS) return;
  Fail(LossOf(rc));
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
std::string MqttClient::LossOf(int rc) const {
  return LossReason(Phase(), rc, errno, last_tls_error_, settings_.keepalive_s);
}

std::string MqttClient::Describe(int rc) const {
  std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ||
       rc == MOSQ_ERR_TLS_HANDSHAKE) &&
      !last_tls_error_.empty()) {
    text += " (" + last_tls_error_ + ")";
  }
  return text;
}

// The one way from a live or starting connection back to waiting. The caller builds `why` first,
// since the TLS text it may quote is cleared here. `lost` is called last, when the state and the
// next attempt's time are already set. Once stopped, it does nothing, so a late error cannot start
// the cycle again.
void MqttClient::Fail(const std::string& why) {
  if (state_ == State::kStopped) return;
  DropConnection();
  state_ = State::kWaiting;
  next_attempt_ = Clock::now() + backoff_.Next();
  last_tls_error_.clear();
  if (handlers_.lost) handlers_.lost(why);
}

// A look-up still running at a stop is not waited for: the thread keeps the connection
// object it works on, which the process's end takes with it.
void MqttClient::AbandonHelper() {
  if (!starter_.joinable()) return;
  starter_.detach();
  // With mosq_ cleared, the DropConnection that follows in Stop finds nothing to destroy.
  mosq_ = nullptr;
}

// Joins before destroying, so the helper cannot be using the object. Stop detaches a running
// helper beforehand and OnStarterDone has already joined it, so neither waits here for a look-up.
void MqttClient::DropConnection() {
  if (starter_.joinable()) starter_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);  // closes the socket
  mosq_ = nullptr;
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                         int* mid) {
  // A Sparkplug birth of a large map outgrows the JSON profile's bound; its peers read
  // up to 256 KiB, as the host's own decoder does.
  const std::size_t most = settings_.profile == MqttProfile::kSparkplug ? 256u << 10 : 65536u;
  // The bound itself is allowed: 65536 bytes go out in the JSON profile, 65537 do not; Sparkplug's
  // bound is 262144.
  if (!Connected() || payload.size() > most) return false;
  const int rc = mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  // The loss is noted, not acted on, because a handler may publish from inside a library callback,
  // where destroying the object would pull it away from the running call. The next CheckLoopResult
  // drops the connection.
  if ((rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) && pending_loss_.empty()) {
    pending_loss_ = LossOf(rc);
  }
  return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const std::string& topic, int qos) {
  if (!Connected()) return false;
  return mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

// Sends the last words and runs the socket itself until the broker acknowledges them, the
// connection is lost or `limit` has passed, so it blocks its caller for about that long at most.
// It then disconnects and leaves the client stopped.
void MqttClient::Stop(const std::string& topic, const std::string& last_words,
                      std::chrono::milliseconds limit, bool retain) {
  if (Connected()) {
    acknowledged_offline_ = false;
    Publish(topic, last_words, 1, retain, &offline_mid_);
    const auto end = Clock::now() + limit;
    while (Connected() && !acknowledged_offline_ && Clock::now() < end) {
      pollfd p{Socket(), static_cast<short>(POLLIN | (WantsWrite() ? POLLOUT : 0)), 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // At least 1 ms is waited, so a remainder rounded down to 0 does not turn the loop into a
      // spin.
      if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) continue;
      if ((p.revents & POLLOUT) != 0) OnWritable();
      // OnWritable may have lost the connection, so the state is checked again. Errors and
      // hang-ups go through the read, which finds out the cause.
      if (Connected() && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) OnReadable();
    }
    if (Connected()) {
      // After a proper DISCONNECT the broker discards the will, so it does not follow the last
      // words. The write pushes out what is still queued.
      mosquitto_disconnect(mosq_);
      mosquitto_loop_write(mosq_, 1);
    }
  }
  // Set before the clean-up, so that Fail and CheckLoopResult return at once from now on.
  state_ = State::kStopped;
  AbandonHelper();
  DropConnection();
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    // Keeps a reason already noted; the disconnect callback does the same, so the refusal's own
    // text is not replaced by the closing that follows it.
    if (c->pending_loss_.empty()) c->pending_loss_ = ConnackText(rc);
    return;
  }
  c->state_ = State::kConnected;
  // The back-off starts again after an accepted login, not after the TCP connect, so a broker that
  // keeps refusing the login is asked less and less often.
  c->backoff_.Reset();
  if (c->handlers_.connected) c->handlers_.connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->state_ != State::kConnected && c->state_ != State::kConnecting) return;
  // Inside libmosquitto's own call: the connection is dropped once it has returned.
  if (!c->pending_loss_.empty()) return;
  c->pending_loss_ = rc == 0 ? "the broker closed the connection" : c->LossOf(rc);
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  // Ends the wait in Stop, whose message has this id.
  if (mid == c->offline_mid_) c->acknowledged_offline_ = true;
  if (c->handlers_.acknowledged) c->handlers_.acknowledged(mid);
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  if (m == nullptr || m->topic == nullptr || !c->handlers_.message) return;
  // The payload comes with its length and need not end in a zero byte; an empty message is passed
  // on with size 0.
  c->handlers_.message(m->topic, static_cast<const char*>(m->payload),
                       m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0);
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  auto* c = static_cast<MqttClient*>(self);
  // The library's words may quote what the peer sent (a certificate's names).
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) c->last_tls_error_ = EscapeText(text);
}
