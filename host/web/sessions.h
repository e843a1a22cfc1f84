// The web console's logged-in sessions. A login makes a session: an id the browser
// keeps in the qrx_session cookie and a separate token its scripts send in X-QRX-Token,
// so a request another site makes the browser send (with the cookie) still lacks the
// token. The table is bounded and knows no clock: callers hand in the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SessionLimits {
  std::int64_t idle_s = 30 * 60;           ///< unused this long, a session ends
  std::int64_t lifetime_s = 12 * 60 * 60;  ///< and this long after the login in any case
  std::size_t max_sessions = 64;           ///< a login beyond ends the longest unused one
};

/// Fills a buffer with random bytes (libsodium's randombytes_buf unless a test says).
using RandomSource = std::function<void(unsigned char* bytes, std::size_t count)>;

struct SessionKeys {
  std::string id;     ///< the cookie's value: 64 hexadecimal digits
  std::string token;  ///< the X-QRX-Token header's value: 64 hexadecimal digits
};

class Sessions {
 public:
  explicit Sessions(SessionLimits limits = {}, RandomSource random = {});

  /// A new session of `user` logged in at `now` (seconds of a steady clock).
  SessionKeys Open(const std::string& user, std::int64_t now);
  /// The user of session `id` when it is live at `now`, which counts as its use; empty
  /// otherwise. Ids are compared in constant time.
  std::string Use(const std::string& id, std::int64_t now);
  /// True when session `id` is live and `token` is its token (both in constant time);
  /// counts as its use.
  bool UseWithToken(const std::string& id, const std::string& token, std::int64_t now);
  /// The token of live session `id` (for GET /api/session); empty otherwise.
  std::string TokenOf(const std::string& id, std::int64_t now);
  /// Ends session `id`; false when there was none.
  bool Close(const std::string& id);
  /// The sessions still held (ended ones go at the next Open or lookup).
  std::size_t Count() const { return sessions_.size(); }

 private:
  struct Session {
    std::string id;
    std::string token;
    std::string user;
    std::int64_t opened = 0;
    std::int64_t used = 0;
  };
  bool Live(const Session& s, std::int64_t now) const;
  void DropEnded(std::int64_t now);
  Session* Find(const std::string& id, std::int64_t now);
  std::string RandomHex();

  SessionLimits limits_;
  RandomSource random_;
  std::vector<Session> sessions_;
};

/// The Set-Cookie value for session `id`: HttpOnly, SameSite=Strict, Path=/, and Secure
/// when the console is served over TLS.
std::string SessionCookie(const std::string& id, bool tls);
/// The Set-Cookie value that makes the browser forget the session cookie.
std::string ClearedSessionCookie(bool tls);
/// The qrx_session value in a Cookie header ("a=1; qrx_session=ID"); empty when none.
std::string SessionIdFromCookies(const std::string& cookie_header);
