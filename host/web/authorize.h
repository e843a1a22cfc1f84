// Whether the web console answers a request, from who asks and what it would do:
// - changing something (a control, a logout) needs a live session and its token in
//   X-QRX-Token, always;
// - reading needs a live session when a users file is configured; without one it is open
//   on a loopback listen address only (the host refuses to listen elsewhere without it).
#pragma once

#include <cstdint>
#include <string>

#include "sessions.h"

struct AuthRequest {
  std::string cookie_header;  ///< the request's Cookie header, "" when none
  std::string token_header;   ///< its X-QRX-Token header, "" when none
  bool changes_something = false;
  bool loopback = false;  ///< the console listens on a loopback address
  bool users_configured = false;
};

struct AuthDecision {
  int status = 403;  ///< 200 to answer, 401 a login is needed, 403 refused
  std::string user;  ///< the session's user, "" without one
  std::string why;   ///< for the {"error": ...} answer when refused
  bool Allowed() const { return status == 200; }
};

AuthDecision Authorize(Sessions& sessions, const AuthRequest& request, std::int64_t now);
