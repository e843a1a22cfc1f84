// The web console over HTTPS against a running host: a self-signed certificate made by
// openssl, the console read through `openssl s_client`, the session's cookie marked
// Secure, and the certificate and key files a start must refuse.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "sim_host.h"
#include "web_client.h"
#include "web_console.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "correct horse 42";
constexpr char kOpenssl[] = "/usr/bin/openssl";

// The port in "serving the web console on https://127.0.0.1:PORT/", or 0.
int ServedHttpsPort(const std::string& errors) {
  const std::string lead = "serving the web console on https://127.0.0.1:";
  const std::size_t at = errors.find(lead);
  if (at == std::string::npos) return 0;
  int port = 0;
  for (std::size_t i = at + lead.size(); i < errors.size() && std::isdigit(errors[i]); ++i) {
    port = port * 10 + (errors[i] - '0');
  }
  return port;
}

class WebTls : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  // Runs openssl with `args` to its end; its exit status.
  int RunOpenssl(std::vector<std::string> args, const std::string& name,
                 const std::string& input = "/dev/null") {
    args.insert(args.begin(), kOpenssl);
    ChildProcess p(args, dir.File(name + ".out"), dir.File(name + ".err"),
                   ChildProcess::Runs::kOnBuildMachine, input);
    const auto status = p.Wait(60s);
    return status ? *status : -1;
  }

  // A self-signed certificate for 127.0.0.1 in CERT.crt and its key in CERT.key (0600).
  void MakeCertificate(const std::string& cert = "console") {
    ASSERT_EQ(RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          dir.File(cert + ".key"), "-out", dir.File(cert + ".crt"), "-days", "2",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                         "req-" + cert),
              0)
        << ReadFile(dir.File("req-" + cert + ".err"));
    ASSERT_EQ(chmod(dir.File(cert + ".key").c_str(), 0600), 0);
  }

  void AddUser(const std::string& name) {
    ASSERT_EQ(RunHostWithInput({"passwd", "--users", dir.File("users"), name},
                               std::string(kPassword) + "\n", "passwd"),
              0)
        << HostErrors("passwd");
  }

  // The site file: one device, the console on a port the kernel picks with `http_members`
  // (JSON members after "listen").
  void WriteSite(const std::string& http_members) {
    if (port.empty()) port = StartSimulator({"--address", "5"});
    ASSERT_FALSE(port.empty());
    std::ofstream(dir.File("site.json")) << R"({"interval": 0.3, "timeout": 0.5,
      "http": {"listen": "127.0.0.1:0", "root": "www")" +
                                                (http_members.empty() ? "" : ", " + http_members) +
                                                R"(}, "devices": [{"name": "a5", "port": ")" +
                                                port +
                                                R"(", "data_id": 1, "config": {"address": 5}}]})";
    mkdir(dir.File("www").c_str(), 0755);
    std::ofstream(dir.File("www/index.html")) << "<p>overview</p>";
  }

  void StartHttpsHost() {
    AddUser("ann");
    MakeCertificate();
    WriteSite(R"("users_file": "users", "cert_file": "console.crt", "key_file": "console.key")");
    host_ = StartHost({"--site", dir.File("site.json")});
    for (const auto end = Clock::now() + 15s; Clock::now() < end && port_ <= 0;) {
      port_ = ServedHttpsPort(HostErrors());
      if (port_ <= 0 && host_->Wait(50ms)) break;
    }
    ASSERT_GT(port_, 0) << HostErrors();
  }

  // Sends `request` over TLS through openssl s_client and returns the answer it read
  // (the request says "Connection: close", so the server ends it).
  Answer TlsRequest(const std::string& request) {
    const std::string name = "client" + std::to_string(++requests_);
    std::ofstream(dir.File(name + ".in")) << request;
    const int status =
        RunOpenssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-quiet",
                    "-verify_return_error", "-CAfile", dir.File("console.crt")},
                   name, dir.File(name + ".in"));
    Answer a;
    const std::string got = ReadFile(dir.File(name + ".out"));
    const std::size_t end = got.find("\r\n\r\n");
    if (status != 0 || got.size() < 12 || end == std::string::npos) {
      ADD_FAILURE() << "s_client " << status << ": " << got << ReadFile(dir.File(name + ".err"));
      return a;
    }
    a.status = std::stoi(got.substr(9, 3));
    a.head = got.substr(0, end);
    a.body = got.substr(end + 4);
    return a;
  }

  Answer TlsGet(const std::string& path, const std::string& headers = "") {
    return TlsRequest("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
                      "Connection: close\r\n\r\n");
  }

  // A start that must fail: the exit status, and the host's errors in `errors`.
  int RunRefusedHost(std::string& errors) {
    const int status = RunHost({"--site", dir.File("site.json")}, "refused", 20s);
    errors = HostErrors("refused");
    return status;
  }

  void TearDown() override {
    if (host_) {
      host_->Signal(SIGTERM);
      host_->Wait(10s);
    }
  }

  std::unique_ptr<ChildProcess> host_;
  int port_ = -1;
  int requests_ = 0;
};

TEST_F(WebTls, TheConsoleAnswersOverTlsWithASecureCookie) {
  StartHttpsHost();
  const Answer nobody = TlsGet("/api/session");
  ASSERT_EQ(nobody.status, 200) << nobody.head;
  const Json::Value session = Parse(nobody.body);
  EXPECT_TRUE(session["tls"].asBool()) << session;
  EXPECT_TRUE(session["user"].isNull()) << session;
  EXPECT_EQ(TlsGet("/api/devices").status, 401) << "reads still need a login";

  const std::string body = R"({"user": "ann", "password": ")" + std::string(kPassword) + "\"}";
  const Answer in = TlsRequest(
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(in.status, 200) << in.head << in.body;
  const std::string set = in.HeaderValue("Set-Cookie");
  for (const char* part : {"qrx_session=", "HttpOnly", "SameSite=Strict", "Secure"}) {
    EXPECT_NE(set.find(part), std::string::npos) << part << " in " << set;
  }
  const Answer devices = TlsGet("/api/devices", "Cookie: " + set.substr(0, set.find(';')) + "\r\n");
  EXPECT_EQ(devices.status, 200) << devices.head;
  EXPECT_EQ(Parse(devices.body)["devices"][0]["name"].asString(), "a5") << devices.body;

  const std::string log = HostErrors();
  EXPECT_EQ(log.find("plain HTTP"), std::string::npos) << "no warning under TLS: " << log;
  EXPECT_EQ(log.find("serving the web console on http://"), std::string::npos) << log;
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << "no key in the log";
}

// A plain request to the HTTPS port gets no HTTP answer: nothing of the console is sent
// in the clear, and the host goes on serving over TLS.
TEST_F(WebTls, APlainRequestToTheTlsPortGetsNoAnswer) {
  StartHttpsHost();
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string got = ReadUntil(fd, 10s, [](const std::string&) { return false; });
  close(fd);
  for (const char* leak : {"HTTP/1.", "\"tls\"", "qrx_session", "a5", "overview"}) {
    EXPECT_EQ(got.find(leak), std::string::npos) << leak << " in " << got;
  }
  EXPECT_EQ(TlsGet("/api/session").status, 200);

  // `qrxhost status` reads plain HTTP only, and says so when it meets TLS.
  EXPECT_EQ(RunHost({"status", "--http", "127.0.0.1:" + std::to_string(port_)}, "status"), 1);
  EXPECT_NE(HostErrors("status").find("reads plain HTTP only"), std::string::npos)
      << HostErrors("status");
  EXPECT_EQ(RunHost({"status", "--http", "https://127.0.0.1:" + std::to_string(port_)}, "url"), 2);
  EXPECT_NE(HostErrors("url").find("without a scheme"), std::string::npos) << HostErrors("url");
}

// Certificate and key files a start refuses, each naming the file and why.
TEST_F(WebTls, FilesThatCannotBeUsedStopTheStartNamingThem) {
  AddUser("ann");
  MakeCertificate();
  MakeCertificate("other");
  std::ofstream(dir.File("garbage.crt")) << "not a certificate\n";
  std::ofstream(dir.File("garbage.key")) << "-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                         << "-----END PRIVATE KEY-----\n";
  ASSERT_EQ(chmod(dir.File("garbage.key").c_str(), 0600), 0);
  std::ofstream(dir.File("readable.key")) << ReadFile(dir.File("console.key"));
  ASSERT_EQ(chmod(dir.File("readable.key").c_str(), 0644), 0);
  ASSERT_EQ(symlink(dir.File("console.key").c_str(), dir.File("link.key").c_str()), 0);
  // The key's first line of base64: a log that shows the key shows it.
  const std::string key_text = ReadFile(dir.File("console.key"));
  const std::size_t body = key_text.find('\n') + 1;
  const std::string key_line = key_text.substr(body, key_text.find('\n', body) - body);
  ASSERT_GE(key_line.size(), 32u) << key_text.size();
  const struct {
    const char* members;
    std::vector<std::string> said;  // pieces of the host's error
  } cases[] = {
      {R"("cert_file": "console.crt")", {"cert_file", "console.crt", "without a key_file"}},
      {R"("key_file": "console.key")", {"key_file", "console.key", "without a cert_file"}},
      {R"("cert_file": "console.crt", "key_file": "readable.key")",
       {dir.File("readable.key"), "0644", "group or others", "a private key"}},
      {R"("cert_file": "console.crt", "key_file": "link.key")",
       {dir.File("link.key"), "symbolic link"}},
      {R"("cert_file": "console.crt", "key_file": "missing.key")",
       {dir.File("missing.key"), "No such file"}},
      {R"("cert_file": "garbage.crt", "key_file": "console.key")",
       {"cert_file " + dir.File("garbage.crt"), "no certificate"}},
      {R"("cert_file": "console.crt", "key_file": "garbage.key")",
       {"key_file " + dir.File("garbage.key"), "no private key"}},
      {R"("cert_file": "console.crt", "key_file": "other.key")",
       {"key_file " + dir.File("other.key"), "not the private key of the certificate",
        dir.File("console.crt")}},
  };
  for (const auto& c : cases) {
    WriteSite(std::string(R"("users_file": "users", )") + c.members);
    std::string errors;
    EXPECT_EQ(RunRefusedHost(errors), 1) << c.members;
    for (const std::string& piece : c.said) {
      EXPECT_NE(errors.find(piece), std::string::npos) << c.members << ": " << piece << "\n"
                                                       << errors;
    }
    EXPECT_EQ(errors.find("serving the web console"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(key_line), std::string::npos) << "no key text in the log: " << errors;
    ::unlink(HostErrFile("refused").c_str());
  }
}

TEST(PlainHttpWarning, OnlyPlainHttpBeyondLoopbackIsWarnedOf) {
  const struct {
    const char* listen;
    bool tls;
    bool warned;
  } cases[] = {
      {"127.0.0.1:8080", false, false},   {"[::1]:8080", false, false},
      {"0.0.0.0:8080", false, true},      {"192.168.1.20:8080", false, true},
      {"[::]:8080", false, true},         {"0.0.0.0:8443", true, false},
      {"192.168.1.20:8443", true, false},
  };
  for (const auto& c : cases) {
    ListenAddress address;
    std::string error;
    ASSERT_TRUE(ParseListenAddress(c.listen, address, error)) << error;
    const std::string warning = PlainHttpWarning(address, c.tls);
    EXPECT_EQ(!warning.empty(), c.warned) << c.listen << " tls " << c.tls << ": " << warning;
    if (c.warned) {
      EXPECT_NE(warning.find("unencrypted"), std::string::npos) << warning;
      EXPECT_NE(warning.find("cert_file"), std::string::npos) << warning;
    }
  }
}

}  // namespace
