/*
 * Holds the console's logins in memory, in one vector that is searched from end to end. Open makes
 * a session with two independent random keys: the id travels in the cookie, the token is handed
 * over separately and proves that a change was intended. Lookups go through Find, which first
 * drops whatever has ended, and a successful one restarts the idle time. The functions at the end
 * write and read the cookie that carries the id.
 */
#include "sessions.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr std::size_t kKeyBytes = 32;
// Hex takes two characters per byte, so 32 bytes make a key of 64.
constexpr std::size_t kKeyLength = 2 * kKeyBytes;
constexpr char kCookieName[] = "qrx_session";

// Equal in constant time for texts of the key's length; the length itself is no secret.
bool SameKey(const std::string& a, const std::string& b) {
  // The length test also keeps the comparison from reading past a short or empty text.
  if (a.size() != kKeyLength || b.size() != kKeyLength) return false;
  return sodium_memcmp(a.data(), b.data(), kKeyLength) == 0;
}

std::string CookieAttributes(bool tls) {
  // HttpOnly keeps scripts from reading the id. Secure is added only under TLS, as a browser does
  // not send such a cookie over plain HTTP.
  return std::string("; HttpOnly; SameSite=Strict; Path=/") + (tls ? "; Secure" : "");
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Sessions::Sessions(SessionLimits limits, RandomSource random)
    : limits_(limits), random_(std::move(random)) {
  if (!random_) {
    if (sodium_init() < 0) std::abort();  // no randomness: no session may be made
    random_ = [](unsigned char* bytes, std::size_t count) { randombytes_buf(bytes, count); };
  }
  // With a limit of zero, Open would look for the oldest session in an empty vector and erase its
  // end.
  if (limits_.max_sessions == 0) limits_.max_sessions = 1;
}

std::string Sessions::RandomHex() {
  unsigned char bytes[kKeyBytes];
  random_(bytes, sizeof bytes);
  // One more character than the key, for the NUL that sodium_bin2hex writes.
  char hex[kKeyLength + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, kKeyLength);
}

bool Sessions::Live(const Session& s, std::int64_t now) const {
  // Differences, not sums, so that no limit near INT64_MAX overflows.
  return now - s.used < limits_.idle_s && now - s.opened < limits_.lifetime_s;
}

void Sessions::DropEnded(std::int64_t now) {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [&](const Session& s) { return !Live(s, now); }),
                  sessions_.end());
}

SessionKeys Sessions::Open(const std::string& user, std::int64_t now) {
  // Ended sessions go first, so a live one is pushed out only when the table is full of live ones;
  // then the least recently used goes.
  DropEnded(now);
  if (sessions_.size() >= limits_.max_sessions) {
    const auto oldest =
        std::min_element(sessions_.begin(), sessions_.end(),
                         [](const Session& a, const Session& b) { return a.used < b.used; });
    sessions_.erase(oldest);
  }
  Session s;
  s.id = RandomHex();
  s.token = RandomHex();
  s.user = user;
  s.opened = now;
  s.used = now;
  sessions_.push_back(s);
  return {s.id, s.token};
}

// The pointer leads into the vector and is good only until a session is next added or erased.
Sessions::Session* Sessions::Find(const std::string& id, std::int64_t now) {
  DropEnded(now);
  Session* found = nullptr;
  // Every id is compared, so the time taken does not tell how many matched.
  for (Session& s : sessions_) {
    if (SameKey(s.id, id)) found = &s;
  }
  return found;
}

std::string Sessions::Use(const std::string& id, std::int64_t now) {
  Session* s = Find(id, now);
  if (s == nullptr) return {};
  s->used = now;
  return s->user;
}

bool Sessions::UseWithToken(const std::string& id, const std::string& token, std::int64_t now) {
  Session* s = Find(id, now);
  // A wrong token returns before the idle time is restarted.
  if (s == nullptr || !SameKey(s->token, token)) return false;
  s->used = now;
  return true;
}

std::string Sessions::TokenOf(const std::string& id, std::int64_t now) {
  Session* s = Find(id, now);
  if (s == nullptr) return {};
  s->used = now;
  return s->token;
}

// Takes no time, so a session that has ended but was not yet dropped is closed as well and
// reported as found.
bool Sessions::Close(const std::string& id) {
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const Session& s) { return SameKey(s.id, id); });
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

std::string SessionCookie(const std::string& id, bool tls) {
  return std::string(kCookieName) + "=" + id + CookieAttributes(tls);
}

std::string ClearedSessionCookie(bool tls) {
  // Browsers replace a cookie only when name and path match, hence the same attributes; the zero
  // age then removes it.
  return std::string(kCookieName) + "=" + CookieAttributes(tls) + "; Max-Age=0";
}

std::string SessionIdFromCookies(const std::string& cookie_header) {
  std::size_t start = 0;
  while (start <= cookie_header.size()) {
    const auto end = cookie_header.find(';', start);
    const std::string pair = Trimmed(
        cookie_header.substr(start, end == std::string::npos ? std::string::npos : end - start));
    const auto equals = pair.find('=');
    // The whole name up to the first '=' must match, so "qrx_session2=x" is passed over. In "a=1;
    // qrx_session=ab" the second pair is trimmed and yields "ab"; with duplicates the first one
    // counts.
    if (equals != std::string::npos && pair.compare(0, equals, kCookieName) == 0) {
      return pair.substr(equals + 1);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}
