// The web console's logins against a running host: a users file made by `qrxhost passwd`,
// reads and changes that need a session, the session's cookie and token, logout, the
// login limit per address, and a users file the host must not read.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "sim_host.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "correct horse 42";

class WebLogins : public ::testing::Test, protected SimHost {
 protected:
  // Adds user `name` with kPassword to the users file, as a technician would.
  void AddUser(const std::string& name) {
    ASSERT_EQ(RunHostWithInput({"passwd", "--users", dir.File("users"), name},
                               std::string(kPassword) + "\n", "passwd"),
              0)
        << HostErrors("passwd");
  }

  // One device; the console listens on a port the kernel picks with the users file.
  void StartHostWithUsers() {
    const std::string line = StartSimulator({"--address", "5"});
    ASSERT_FALSE(line.empty());
    std::ofstream(dir.File("site.json")) << R"({"interval": 0.3, "timeout": 0.5,
      "http": {"listen": "127.0.0.1:0", "users_file": "users", "root": "www"},
      "devices": [{"name": "a5", "port": ")" + line +
                                                R"(", "data_id": 1, "config": {"address": 5}}]})";
    mkdir(dir.File("www").c_str(), 0755);
    std::ofstream(dir.File("www/index.html")) << "<p>overview</p>";
    host_ = StartHost({"--site", dir.File("site.json")});
    for (const auto end = Clock::now() + 15s; Clock::now() < end && port_ <= 0;) {
      port_ = ServedPort(HostErrors(), "127.0.0.1");
      if (port_ <= 0 && host_->Wait(50ms)) break;
    }
    ASSERT_GT(port_, 0) << HostErrors();
  }

  Answer Login(const std::string& user, const std::string& password) {
    Json::Value body;
    body["user"] = user;
    body["password"] = password;
    return Post(port_, "/api/login", Json::FastWriter().write(body));
  }

  // "qrx_session=ID" of a Set-Cookie value.
  static std::string CookieOf(const Answer& a) {
    const std::string set = a.HeaderValue("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  void TearDown() override {
    if (host_) {
      host_->Signal(SIGTERM);
      host_->Wait(10s);
    }
  }

  std::unique_ptr<ChildProcess> host_;
  int port_ = -1;
};

TEST_F(WebLogins, ASessionOpensReadsAndChangesAndEndsWithTheLogout) {
  AddUser("ann");
  StartHostWithUsers();
  EXPECT_EQ(Get(port_, "/").status, 200) << "the pages themselves are open, to log in from";
  EXPECT_EQ(Get(port_, "/api/devices").status, 401) << "reads need a login";
  EXPECT_EQ(Get(port_, "/metrics").status, 401);
  const Json::Value nobody = Parse(Get(port_, "/api/session").body);
  EXPECT_TRUE(nobody["user"].isNull()) << nobody;

  const Answer wrong = Login("ann", "not the password");
  const Answer unknown = Login("bob", kPassword);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.body, unknown.body) << "an unknown user is not told apart";
  EXPECT_EQ(wrong.HeaderValue("Set-Cookie"), "");
  EXPECT_EQ(Post(port_, "/api/login", "{\"user\": 1}").status, 400);
  // Nested deeper than the reader takes: refused, and the host goes on answering.
  EXPECT_EQ(Post(port_, "/api/login", std::string(200, '[') + std::string(200, ']')).status, 400);
  EXPECT_EQ(Get(port_, "/api/session").status, 200) << HostErrors();

  const Answer in = Login("ann", kPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  const Json::Value session = Parse(in.body);
  EXPECT_EQ(session["user"].asString(), "ann");
  const std::string token = session["token"].asString();
  EXPECT_EQ(token.size(), 64u) << token;
  const std::string set = in.HeaderValue("Set-Cookie");
  for (const char* part : {"qrx_session=", "HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(set.find(part), std::string::npos) << part << " in " << set;
  }
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "no TLS: " << set;
  const std::string cookie = "Cookie: " + CookieOf(in) + "\r\n";

  EXPECT_EQ(Get(port_, "/api/devices", cookie).status, 200);
  const Json::Value mine = Parse(Get(port_, "/api/session", cookie).body);
  EXPECT_EQ(mine["user"].asString(), "ann") << mine;
  EXPECT_EQ(mine["token"].asString(), token) << mine;

  // A change needs the session's token beside its cookie.
  EXPECT_EQ(Post(port_, "/api/logout", "", cookie).status, 403);
  EXPECT_EQ(Post(port_, "/api/logout", "", cookie + "X-QRX-Token: " + std::string(64, '0') + "\r\n")
                .status,
            403);
  EXPECT_EQ(Post(port_, "/api/logout", "", "X-QRX-Token: " + token + "\r\n").status, 403)
      << "the token alone is not a session";
  const Answer out = Post(port_, "/api/logout", "", cookie + "X-QRX-Token: " + token + "\r\n");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_NE(out.HeaderValue("Set-Cookie").find("Max-Age=0"), std::string::npos)
      << out.HeaderValue("Set-Cookie");
  EXPECT_EQ(Get(port_, "/api/devices", cookie).status, 401) << "the session has ended";
  EXPECT_NE(HostErrors().find("ann logged in from 127.0.0.1"), std::string::npos) << HostErrors();
  EXPECT_EQ(HostErrors().find(kPassword), std::string::npos) << "no password in the log";
}

// Five failures from one address, and even the right password is refused for a while.
TEST_F(WebLogins, AnAddressThatFailsTooOftenIsRefusedForAWhile) {
  AddUser("ann");
  StartHostWithUsers();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Login("ann", "wrong password " + std::to_string(i)).status, 401);
  const Answer refused = Login("ann", kPassword);
  EXPECT_EQ(refused.status, 429) << refused.body;
  const std::string wait = refused.HeaderValue("Retry-After");
  ASSERT_FALSE(wait.empty()) << refused.head;
  EXPECT_GT(std::stoi(wait), 0);
  EXPECT_LE(std::stoi(wait), 60);
}

// A user added while the host runs may log in at once; the host read the file again.
TEST_F(WebLogins, AUserAddedWhileTheHostRunsMayLogIn) {
  AddUser("ann");
  StartHostWithUsers();
  EXPECT_EQ(Login("cy", kPassword).status, 401);
  AddUser("cy");
  EXPECT_EQ(Login("cy", kPassword).status, 200);
}

TEST_F(WebLogins, AUsersFileOthersMayReadStopsTheStart) {
  AddUser("ann");
  ASSERT_EQ(chmod(dir.File("users").c_str(), 0644), 0);
  const std::string line = StartSimulator({"--address", "5"});
  std::ofstream(dir.File("site.json")) << R"({"http": {"listen": "127.0.0.1:0",
    "users_file": "users"}, "devices": [{"name": "a5", "port": ")" +
                                              line + R"(", "data_id": 1}]})";
  EXPECT_EQ(RunHost({"--site", dir.File("site.json")}), 1);
  EXPECT_NE(HostErrors().find(dir.File("users")), std::string::npos) << HostErrors();
  EXPECT_EQ(HostErrors().find("serving the web console"), std::string::npos) << HostErrors();
}

}  // namespace
