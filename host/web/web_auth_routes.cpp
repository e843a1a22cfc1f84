// The web console's logins: POST /api/login, POST /api/logout and GET /api/session.
//
// A login's password is checked on the logins worker (a check takes 64 MiB and a good
// part of a second), one at a time; the users file is read again for each, so that a
// user added or removed with `qrxhost passwd` counts from the next login on. Failed
// logins are counted per address and refused for a while beyond a few (LoginLimiter);
// the log names at most a few failures a minute and counts the rest.
#include <json/json.h>
#include <sodium.h>

#include <memory>
#include <sstream>

#include "control_request.h"
#include "log.h"
#include "users_file.h"
#include "web_json.h"
#include "web_server_impl.h"

namespace {

constexpr int kFailuresLoggedPerMinute = 10;

struct LoginRequest {
  std::string user;
  std::string password;
};

// {"user": "...", "password": "..."}; false and `why` for anything else.
bool ReadLoginBody(const std::string& body, LoginRequest& out, std::string& why) {
  Json::Value v;
  std::string ignored;
  if (!ParseStrictJson(body, v, ignored) || !v.isObject()) {
    why = "the body is not a JSON object {\"user\": ..., \"password\": ...}";
    return false;
  }
  if (!v["user"].isString() || !v["password"].isString()) {
    why = "\"user\" and \"password\" must both be strings";
    return false;
  }
  out.user = v["user"].asString();
  out.password = v["password"].asString();
  return true;
}

void Forget(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

WebAnswer JsonAnswer(unsigned status, std::string body) {
  WebAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

}  // namespace

void WebServer::Impl::LogFailedLogin(const std::string& user, const std::string& address) {
  const std::int64_t minute = SteadySeconds() / 60;
  if (minute != failed_log_minute) {
    if (failed_log_suppressed > 0) {
      LogWarning("http: " + std::to_string(failed_log_suppressed) +
                 " more failed logins in the last minute");
    }
    failed_log_minute = minute;
    failed_log_count = 0;
    failed_log_suppressed = 0;
  }
  if (failed_log_count >= kFailuresLoggedPerMinute) {
    ++failed_log_suppressed;
    return;
  }
  ++failed_log_count;
  LogWarning("http: a failed login as " + EscapeText(user) + " from " + address);
}

MHD_Result WebServer::Impl::Login(MHD_Connection* c, RequestState& state) {
  if (!users_configured) return SendError(c, 403, "no users file: nobody can log in");
  LoginRequest request;
  std::string why;
  const bool read = ReadLoginBody(state.body, request, why);
  Forget(state.body);
  if (!read) return SendError(c, 400, why);
  const std::string address = PeerAddress(c);
  const std::int64_t wait = login_limiter.WaitFor(address, SteadySeconds());
  if (wait > 0) {
    Forget(request.password);
    WebAnswer refused =
        JsonAnswer(429, ErrorJson("too many failed logins from this address; try again in " +
                                  std::to_string(wait) + " s"));
    refused.headers.emplace_back("Retry-After", std::to_string(wait));
    return SendAnswer(c, refused);
  }
  return Defer(c, state, [this, request, address](AnswerDone done) mutable {
    auto login = std::make_shared<LoginRequest>(std::move(request));
    const bool posted = logins.Post([this, login, address, done]() -> OffLoopWorker::Completion {
      UsersList users;
      std::string error;
      const bool readable = ReadUsersFile(users_file, users, error);
      const bool ok = readable && CheckLogin(users, login->user, login->password);
      Forget(login->password);
      return [this, login, address, done, readable, ok, error] {
        FinishLogin(login->user, address, readable, ok, error, done);
      };
    });
    if (!posted) {
      Forget(login->password);
      WebAnswer busy = JsonAnswer(503, ErrorJson("too many logins at once; try again"));
      busy.headers.emplace_back("Retry-After", "1");
      done(std::move(busy));
    }
  });
}

void WebServer::Impl::FinishLogin(const std::string& user, const std::string& address,
                                  bool readable, bool ok, const std::string& error,
                                  const AnswerDone& done) {
  if (!readable) {
    LogWarning("http: a login cannot be checked: " + error);
    return done(JsonAnswer(503, ErrorJson("the users file cannot be read; see the host's log")));
  }
  if (!ok) {
    login_limiter.Failed(address, SteadySeconds());
    LogFailedLogin(user, address);
    // The same answer for an unknown user as for a wrong password.
    return done(JsonAnswer(401, ErrorJson("wrong user name or password")));
  }
  login_limiter.Succeeded(address);
  const SessionKeys keys = sessions.Open(user, SteadySeconds());
  LogInfo("http: " + EscapeText(user) + " logged in from " + address);
  WebAnswer answer = JsonAnswer(
      200, "{\"user\":" + JsonString(user) + ",\"token\":" + JsonString(keys.token) + "}");
  answer.headers.emplace_back("Set-Cookie", SessionCookie(keys.id, tls));
  done(std::move(answer));
}

MHD_Result WebServer::Impl::Logout(MHD_Connection* c, const AuthDecision& who) {
  sessions.Close(SessionIdFromCookies(Header(c, MHD_HTTP_HEADER_COOKIE)));
  LogInfo("http: " + EscapeText(who.user) + " logged out");
  WebAnswer answer = JsonAnswer(200, "{\"user\":null}");
  answer.headers.emplace_back("Set-Cookie", ClearedSessionCookie(tls));
  return SendAnswer(c, answer);
}

MHD_Result WebServer::Impl::Session(MHD_Connection* c) {
  const std::string id = SessionIdFromCookies(Header(c, MHD_HTTP_HEADER_COOKIE));
  std::string user, token;
  if (!id.empty()) {
    const std::int64_t now = SteadySeconds();
    user = sessions.Use(id, now);
    if (!user.empty()) token = sessions.TokenOf(id, now);
  }
  return SendJson(c, 200, SessionJson(user, token, tls, PeerIsLoopback(c)));
}
