// Debian's mosquitto broker started by a test on a free loopback port, with a
// configuration the test writes (never the system's service), and a subscriber on
// libmosquitto that collects what arrives.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

struct mosquitto;

struct BrokerSetup {
  bool persistence = true;
  /// user:password lines; empty: anonymous clients allowed.
  std::vector<std::pair<std::string, std::string>> users;
  std::string acl;   ///< the ACL file's text; empty: none
  bool tls = false;  ///< TLS listener with a server certificate from TestCertificates
  /// Lines appended to the configuration (a bridge section).
  std::string extra;
};

/// A certificate authority, a server certificate for 127.0.0.1 and a client
/// certificate made with openssl, plus a second authority nobody trusts.
struct TestCertificates {
  /// Makes them all in `folder`; false and `error` when openssl fails.
  bool Make(const std::string& folder, std::string& error);
  std::string ca, server_cert, server_key, client_cert, client_key, other_ca;
};

class TestBroker {
 public:
  TestBroker(std::string folder, BrokerSetup setup, const TestCertificates* certs = nullptr);
  ~TestBroker();
  /// Starts (or starts again, on the same port) and waits until it listens.
  bool Start(std::string& error);
  /// SIGTERM, then waits for it to end (it saves its persistence file).
  void Stop();
  int Port() const { return port_; }
  std::string Url() const;
  std::string Log() const;

 private:
  bool WriteConfig(std::string& error);
  std::string folder_;
  BrokerSetup setup_;
  const TestCertificates* certs_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

struct Received {
  std::string topic, payload;
  bool retained = false;
};

/// A subscriber on its own libmosquitto thread (tests only).
class TestSubscriber {
 public:
  TestSubscriber();
  ~TestSubscriber();
  /// Connects to 127.0.0.1:`port` and subscribes to `topic` (QoS 1), waiting for both.
  bool Connect(int port, const std::string& topic, std::string& error,
               const std::string& username = "", const std::string& password = "");
  void Disconnect();
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false);
  std::vector<Received> Messages();
  /// Waits until `pred(messages)` holds or `limit` passes.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit);

 private:
  static void OnMessage(mosquitto*, void*, const struct mosquitto_message*);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);
  static void OnDisconnect(mosquitto*, void*, int);
  mosquitto* NewClient();

  mosquitto* mosq_ = nullptr;
  std::mutex m_;
  std::vector<Received> messages_;
  bool subscribed_ = false;
  bool connected_ = false;  ///< a connection is up, or ended without the thread seeing it yet
};

/// A free TCP port on 127.0.0.1 (bound and released).
int FreeLoopbackPort();

template <typename Pred>
bool TestSubscriber::WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred(Messages())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
