/*
 * Sets up what an MQTT test needs on one machine: short-lived certificates, a mosquitto process
 * with its own configuration, and a client that records what it receives. A broker object picks
 * its port once and rewrites its configuration at each start, so a stop and a start keep the same
 * address and folder. The subscriber's callbacks run on libmosquitto's network thread and share
 * the message list and two flags with the test's thread under one mutex. Starting, connecting and
 * making certificates block until they succeed or run out of time.
 */
#include "test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

// An empty status, such as no exit within 30 seconds, counts as a failure just like a non-zero
// exit code. The tool's stderr goes to a file so that `error` can quote it.
bool Run(const std::vector<std::string>& argv, const std::string& folder, std::string& error) {
  ChildProcess p(argv, folder + "/tool.out", folder + "/tool.err",
                 ChildProcess::Runs::kOnBuildMachine);
  const auto status = p.Wait(std::chrono::seconds(30));
  if (status && *status == 0) return true;
  error = argv[0] + " failed: " + ReadFile(folder + "/tool.err");
  return false;
}

// Tries a real TCP connection and closes it at once. No MQTT packet is sent, so the probe shows
// that the port listens and nothing more.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Port 0, left by the zeroed struct, makes the kernel choose an unused port, and getsockname reads
// the choice back. If either call fails the result is 0, which Start reports as "no free port".
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool TestCertificates::Make(const std::string& f, std::string& error) {
  ca = f + "/ca.crt";
  other_ca = f + "/other-ca.crt";
  server_cert = f + "/server.crt";
  server_key = f + "/server.key";
  client_cert = f + "/client.crt";
  client_key = f + "/client.key";
  const std::string openssl = "/usr/bin/openssl";
  // -nodes leaves the private keys unencrypted, so no program that loads them stops to ask for a
  // passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  const auto self_signed = [&](const std::string& key, const std::string& cert,
                               const std::string& cn) {
    std::vector<std::string> a = {openssl, "req", "-x509"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), {"-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn});
    return Run(a, f, error);
  };
  // Signing takes two openssl runs: a request with a new key, then a certificate made from it with
  // the CA's key. Both calls share req.csr and ext.cnf, so they must run one after the other.
  const auto signed_by_ca = [&](const std::string& key, const std::string& cert,
                                const std::string& cn, const std::string& ext) {
    // The temporary stream ends with this statement, which puts the text on disk before openssl
    // reads it.
    std::ofstream(f + "/ext.cnf") << ext << "\n";
    std::vector<std::string> a = {openssl, "req"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), {"-keyout", key, "-out", f + "/req.csr", "-subj", "/CN=" + cn});
    return Run(a, f, error) &&
           Run({openssl, "x509", "-req", "-in", f + "/req.csr", "-CA", ca, "-CAkey", f + "/ca.key",
                "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", f + "/ext.cnf"},
               f, error);
  };
  return self_signed(f + "/ca.key", ca, "qrx test CA") &&
         self_signed(f + "/other-ca.key", other_ca, "someone else's CA") &&
         signed_by_ca(server_key, server_cert, "localhost",
                      "subjectAltName=IP:127.0.0.1,DNS:localhost") &&
         signed_by_ca(client_key, client_cert, "qrx-client", "extendedKeyUsage=clientAuth") &&
         chmod(client_key.c_str(), 0600) == 0 && chmod(server_key.c_str(), 0644) == 0;
}

// The port is chosen here, so Url() holds before the first Start and across restarts. `certs` is
// borrowed and is read again at each Start, so it must live that long.
TestBroker::TestBroker(std::string folder, BrokerSetup setup, const TestCertificates* certs)
    : folder_(std::move(folder)),
      setup_(std::move(setup)),
      certs_(certs),
      port_(FreeLoopbackPort()) {}

TestBroker::~TestBroker() { Stop(); }

std::string TestBroker::Url() const {
  return std::string(setup_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestBroker::Log() const { return ReadFile(folder_ + "/broker.log"); }

// Rewrites each file from empty, so a restart takes nothing over from the last configuration.
// `conf` is flushed when the method returns, before Start launches the broker.
bool TestBroker::WriteConfig(std::string& error) {
  const passwd* me = getpwuid(getuid());
  std::ofstream conf(folder_ + "/broker.conf", std::ios::trunc);
  conf << "per_listener_settings false\n";
  // Mosquitto started as root changes to another account; naming the current one keeps the test's
  // folder writable for it.
  if (me != nullptr) conf << "user " << me->pw_name << "\n";
  conf << "listener " << port_ << " 127.0.0.1\n";
  conf << "log_dest file " << folder_ << "/broker.log\nlog_type all\n";
  conf << "persistence " << (setup_.persistence ? "true" : "false") << "\n";
  conf << "persistence_location " << folder_ << "/\n";
  // With 0 the broker saves its persistence file when it exits rather than at intervals, so a test
  // that restarts it depends on the orderly end in Stop.
  conf << "autosave_interval 0\n";
  if (setup_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\npassword_file " << folder_ << "/broker.passwd\n";
    std::ofstream pw(folder_ + "/broker.passwd", std::ios::trunc);
    for (const auto& [user, password] : setup_.users) pw << user << ":" << password << "\n";
    // mosquitto_passwd -U replaces the plain passwords in this file with hashes, so all lines must
    // be on disk first.
    pw.close();
    chmod((folder_ + "/broker.passwd").c_str(), 0600);
    if (!Run({"/usr/bin/mosquitto_passwd", "-U", folder_ + "/broker.passwd"}, folder_, error)) {
      return false;
    }
  }
  if (!setup_.acl.empty()) {
    conf << "acl_file " << folder_ << "/broker.acl\n";
    std::ofstream(folder_ + "/broker.acl", std::ios::trunc) << setup_.acl;
  }
  if (setup_.tls && certs_ != nullptr) {
    conf << "cafile " << certs_->ca << "\ncertfile " << certs_->server_cert << "\nkeyfile "
         << certs_->server_key << "\nrequire_certificate false\n";
  }
  // Goes last because a bridge section claims the option lines that follow it.
  conf << setup_.extra;
  return true;
}

bool TestBroker::Start(std::string& error) {
  if (process_) Stop();
  if (port_ == 0) {
    error = "no free port";
    return false;
  }
  if (!WriteConfig(error)) return false;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", folder_ + "/broker.conf"},
      folder_ + "/broker.out", folder_ + "/broker.err", ChildProcess::Runs::kOnBuildMachine);
  // Wait serves as the 20 ms pause between probes and also notices a broker that has exited, for
  // instance over a bad configuration, so that case fails at once instead of after 10 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port_)) return true;
    if (process_->Wait(std::chrono::milliseconds(20))) break;
  }
  error = "mosquitto did not start: " + ReadFile(folder_ + "/broker.err") + Log();
  return false;
}

void TestBroker::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
  process_.reset();
}

TestSubscriber::TestSubscriber() {
  mosquitto_lib_init();
  mosq_ = NewClient();
}

// With no id given the library makes up a random one, so several subscribers can share a broker
// without pushing each other out. `this` comes back to the callbacks as `self`.
mosquitto* TestSubscriber::NewClient() {
  mosquitto* mosq = mosquitto_new(nullptr, true, this);
  mosquitto_message_callback_set(mosq, &TestSubscriber::OnMessage);
  mosquitto_subscribe_callback_set(mosq, &TestSubscriber::OnSubscribe);
  mosquitto_disconnect_callback_set(mosq, &TestSubscriber::OnDisconnect);
  return mosq;
}

TestSubscriber::~TestSubscriber() {
  Disconnect();
  mosquitto_destroy(mosq_);
}

bool TestSubscriber::Connect(int port, const std::string& topic, std::string& error,
                             const std::string& username, const std::string& password) {
  // After a broker went away, what it sent before is taken in first: the thread reads up
  // to the connection's end before it reports the loss.
  const auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < drain_end) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!connected_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Disconnect();
  // A fresh client for each connection: the network thread stopped by force may have been
  // cancelled holding one of the old client's locks, which a new connect would wait on.
  mosquitto_destroy(mosq_);
  mosq_ = NewClient();
  {
    // Otherwise the previous connection's SUBACK would pass for this one's.
    std::lock_guard<std::mutex> lock(m_);
    subscribed_ = false;
  }
  if (!username.empty()) mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rc = MOSQ_ERR_UNKNOWN;
  // Success here means that the TCP connection stands and CONNECT was sent. The broker's answer is
  // read later by the network thread, so a refused login shows up below as a missing SUBACK.
  while (std::chrono::steady_clock::now() < end &&
         (rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30)) != MOSQ_ERR_SUCCESS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("subscriber cannot connect: ") + mosquitto_strerror(rc);
    return false;
  }
  {
    // Set before the thread starts, so a loss the thread reports right away is not overwritten
    // with true.
    std::lock_guard<std::mutex> lock(m_);
    connected_ = true;
  }
  mosquitto_loop_start(mosq_);
  mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (subscribed_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error = "subscriber: no SUBACK";
  return false;
}

void TestSubscriber::Disconnect() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
}

// True means that the library took the message, not that the broker has it. The explicit size lets
// payloads contain NUL bytes.
bool TestSubscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
}

// Hands out a copy, so a predicate may take its time, or drive an uplink, while the network thread
// goes on adding messages.
std::vector<Received> TestSubscriber::Messages() {
  std::lock_guard<std::mutex> lock(m_);
  return messages_;
}

// Topic and payload are copied because the library frees the message after the callback.
void TestSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<TestSubscriber*>(self);
  std::lock_guard<std::mutex> lock(s->m_);
  s->messages_.push_back(
      {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
}

void TestSubscriber::OnDisconnect(mosquitto*, void* self, int) {
  auto* s = static_cast<TestSubscriber*>(self);
  std::lock_guard<std::mutex> lock(s->m_);
  s->connected_ = false;
}

void TestSubscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<TestSubscriber*>(self);
  std::lock_guard<std::mutex> lock(s->m_);
  s->subscribed_ = true;
}
