// Brokers that are not: a TCP listener on a free 127.0.0.1 port that accepts
// connections and then misbehaves in one fixed way, on a thread of its own. The tests
// start them in-process; scripts/bench-broker-wait.sh runs them as a program
// (fake_broker_main.cpp). No dependencies beyond the C library and C++17.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

enum class FakeBrokerKind {
  kSilent,           ///< accepts and never reads or writes a byte
  kStalled,          ///< reads whatever comes and never answers
  kGarbage,          ///< greets like a mail server, a text that is not MQTT, then reads and ignores
  kQuietAfterLogin,  ///< accepts the login with a CONNACK, then reads and never answers again
  kClosing,          ///< closes every connection as soon as it has read from it
};

/// "silent", "stalled", "garbage", "quiet-after-login", "closing"; false for anything else.
bool ParseFakeBrokerKind(const std::string& name, FakeBrokerKind& kind);

class FakeBroker {
 public:
  explicit FakeBroker(FakeBrokerKind kind) : kind_(kind) {}
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  /// Listens on a free 127.0.0.1 port and starts serving; false and `error` otherwise.
  bool Start(std::string& error);
  int Port() const { return port_; }
  /// Connections accepted so far.
  int Connections() const { return connections_.load(); }
  /// Waits until `n` connections were accepted; false past `limit`.
  bool WaitForConnections(int n, std::chrono::milliseconds limit) const;

 private:
  void Serve();

  FakeBrokerKind kind_;
  int listener_ = -1;
  int stop_fd_ = -1;  // an eventfd: readable once the broker is to stop
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};
