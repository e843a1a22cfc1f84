/*
 * Turns the facts about a request into one answer, with the tests that need no session made first.
 * The id comes out of the cookie header, Sessions finds its user and, for a change, compares the
 * token as well.
 */
#include "authorize.h"

namespace {

AuthDecision Refused(int status, const char* why) { return {status, "", why}; }

}  // namespace

AuthDecision Authorize(Sessions& sessions, const AuthRequest& request, std::int64_t now) {
  const std::string id = SessionIdFromCookies(request.cookie_header);
  if (request.changes_something) {
    if (!request.users_configured) return Refused(403, "no users file: nobody can log in");
    if (id.empty()) return Refused(403, "log in first");
    if (request.token_header.empty()) return Refused(403, "the X-QRX-Token header is missing");
    // Use runs before the token test because it yields the user's name, and so an ended session
    // gets a different reason than a wrong token.
    std::string user = sessions.Use(id, now);
    if (user.empty()) return Refused(403, "the session has ended; log in again");
    if (!sessions.UseWithToken(id, request.token_header, now)) {
      return Refused(403, "the X-QRX-Token header does not match the session");
    }
    return {200, user, ""};
  }
  if (!request.users_configured) {
    if (request.loopback) return {200, "", ""};
    return Refused(403, "a users file is needed beyond loopback");
  }
  std::string user = id.empty() ? std::string() : sessions.Use(id, now);
  if (user.empty()) return Refused(401, "log in first");
  return {200, user, ""};
}
