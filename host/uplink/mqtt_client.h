// One MQTT connection over libmosquitto, driven by the host's event loop: the
// owner watches Socket() (and WantsWrite()) and StarterFd(), calls the On*
// operations when they are ready, and Tick() at least once a second. Nothing here
// blocks: the name look-up and the start of the connect run in a short helper
// thread, and the loop does not touch the connection until it has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mqtt_config.h"

struct mosquitto;
struct mosquitto_message;

/// How far a connection had come: the TCP connect, the login (TLS handshake, CONNECT
/// and CONNACK), or connected. What an ending means depends on it.
enum class MqttPhase { kTcpConnect, kHandshake, kConnected };

/// Why a connection ended, for a person: libmosquitto's code `rc` (with the errno it
/// left for MOSQ_ERR_ERRNO), the TLS library's last complaint (may be empty) and the
/// keep-alive in seconds.
std::string LossReason(MqttPhase phase, int rc, int error_number, const std::string& tls_error,
                       int keepalive_s);

/// Whether the first `n` bytes a broker sent agree, as far as they go, with the start of
/// a CONNACK (0x20 0x02): asked for MQTT 3.1.1, a broker answers with one first.
bool BeginsLikeConnack(const unsigned char* bytes, std::size_t n);
/// The reason for a reply that is not MQTT, with its first bytes (up to 8) in hex.
std::string NotMqttReason(const unsigned char* bytes, std::size_t n);

/// How long the TCP connect and the login may take together: the keep-alive, at most 30 s.
std::chrono::seconds HandshakeLimit(int keepalive_s);

/// The wait before the next connection attempt: 1 s, doubling to 60 s, from the start
/// again after a connection that worked.
class Backoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { failures_ = 0; }

 private:
  int failures_ = 0;
};

/// A last will made for one connection attempt.
struct MqttWill {
  std::string topic, payload;
  int qos = 1;
  bool retain = false;
};

class MqttClient {
 public:
  using Clock = std::chrono::steady_clock;
  /// Makes the will of the next attempt, in the helper thread (off the loop: it may do file
  /// work); false and `error` stops the client for good. It may outlive the client's owner,
  /// so it holds what it needs itself.
  using WillMaker = std::function<bool(MqttWill& will, std::string& error)>;
  struct Handlers {
    std::function<void()> connected;
    /// The connection ended or an attempt failed; `why` is meant for a person.
    std::function<void(const std::string& why)> lost;
    /// The broker acknowledged the publication with this message id (PUBACK).
    std::function<void(int mid)> acknowledged;
    std::function<void(const std::string& topic, const char* payload, std::size_t len)> message;
    /// Set: each attempt's will comes from it instead of "offline" on "<prefix>/status".
    WillMaker will;
    /// The will could not be made: the client has stopped; `why` is meant for a person.
    std::function<void(const std::string& why)> halted;
  };
  enum class State { kWaiting, kStarting, kConnecting, kConnected, kStopped };

  /// `password` is held only as long as a connection needs it.
  MqttClient(MqttSettings settings, std::string password, Handlers handlers);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  /// Readable when a helper thread has finished starting a connection.
  int StarterFd() const { return starter_fd_; }
  void OnStarterDone();
  /// The connection's socket, -1 without one.
  int Socket() const;
  bool WantsWrite() const;
  void OnReadable();
  void OnWritable();
  /// Keep-alive, retries and the next attempt; returns when to be called again.
  Clock::time_point Tick(Clock::time_point now);

  State GetState() const { return state_; }
  /// Counts connection attempts: a new number means a new socket, even under an old number.
  std::uint64_t Attempt() const { return attempt_; }
  bool Connected() const { return state_ == State::kConnected; }
  /// Queues a publication; false when not connected or refused. `mid` gets its id.
  bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int* mid);
  bool Subscribe(const std::string& topic, int qos);
  /// Publishes `last_words` retained on `topic`, waits up to `limit` for the broker to
  /// take it, then disconnects cleanly. Only at a stop: it blocks up to `limit`.
  void Stop(const std::string& topic, const std::string& last_words,
            std::chrono::milliseconds limit, bool retain = true);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  bool MakeConnection(std::string& error);
  MqttPhase Phase() const;
  bool TcpConnectDone();
  bool ReplyIsMqtt();
  void ReadPackets();
  void StartHelper();
  void Fail(const std::string& why);
  void CheckLoopResult(int rc);
  std::string Describe(int rc) const;
  std::string LossOf(int rc) const;
  void DropConnection();
  void AbandonHelper();

  MqttSettings settings_;
  std::string password_;
  Handlers handlers_;
  State state_ = State::kWaiting;
  mosquitto* mosq_ = nullptr;
  int starter_fd_ = -1;
  std::thread starter_;
  /// What the helper thread found; shared, so that a thread left running at a stop
  /// never writes into a client that is gone.
  struct StartResult {
    int rc = 0;
    int error_number = 0;
    std::string will_error;  ///< the will could not be made
  };
  std::shared_ptr<StartResult> start_result_;
  Backoff backoff_;
  Clock::time_point next_attempt_{};
  Clock::time_point connecting_since_{};
  // While connecting, the socket is watched for writing only until the TCP connect has
  // completed; after that only while libmosquitto has output waiting.
  bool tcp_connected_ = false;
  bool reply_checked_ = false;  ///< the broker's first bytes were a CONNACK's
  std::string last_tls_error_;
  std::string pending_loss_;  ///< noted in a callback, acted on after it
  bool acknowledged_offline_ = false;
  int offline_mid_ = -1;
  std::uint64_t attempt_ = 0;
};
