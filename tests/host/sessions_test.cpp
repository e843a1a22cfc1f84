// Sessions on a hand-set clock: ids and tokens, idle and absolute ends, the bound and
// which session it ends, the token check, the cookie text; and the request decision.

#include "sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "authorize.h"

namespace {

// 32 bytes written as two digits each make 64 characters. Capital A to F are refused, so this also
// fixes the case of the digits.
bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Sessions, EachLoginGetsItsOwnRandomIdAndASeparateToken) {
  Sessions sessions;
  // Ids and tokens share one set, so an id that equals any token fails as well as a repeated id.
  // Twenty logins must give forty different texts.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const SessionKeys keys = sessions.Open("alice", 0);
    EXPECT_TRUE(IsHex64(keys.id)) << keys.id;
    EXPECT_TRUE(IsHex64(keys.token)) << keys.token;
    EXPECT_TRUE(seen.insert(keys.id).second);
    EXPECT_TRUE(seen.insert(keys.token).second);
    // All logins are by the same user, and each new session is found by its own id: a second login
    // does not take the place of the first.
    EXPECT_EQ(sessions.Use(keys.id, 1), "alice");
    EXPECT_EQ(sessions.TokenOf(keys.id, 1), keys.token);
  }
}

TEST(Sessions, TheKeysAre32BytesOfTheRandomSourceInHex) {
  // The counter is captured by reference and runs on from one call of the source to the next. The
  // id therefore gets bytes 0 to 31 and the token bytes 32 to 63, which is 20 to 3f in hex;
  // drawing the token first would swap the two texts.
  unsigned char next = 0;
  Sessions sessions({}, [&](unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = next++;
  });
  const SessionKeys keys = sessions.Open("alice", 0);
  EXPECT_EQ(keys.id, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(keys.token, "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
}

// Both limits are exclusive: a session is live at 1799 s unused and gone at 1800 s, live at 43199
// s after its login and gone at 43200 s. In the two long cases the last use is at 42000 s, so at
// 43200 s it has been idle for only 1200 s and nothing but the absolute limit can end it.
TEST(Sessions, ASessionEndsAfter30MinutesUnusedAnd12HoursAfterItsLogin) {
  // Uses at these times (seconds after the login), then whether a use at `check` finds it.
  const struct {
    const char* what;
    std::vector<std::int64_t> uses;
    // Seconds after the login, like the uses, and not after the last use.
    std::int64_t check;
    bool live;
  } cases[] = {
      {"idle just under 30 min", {}, 1799, true},
      {"idle 30 min", {}, 1800, false},
      {"a use restarts the idle time", {1000}, 2799, true},
      {"idle 30 min after the last use", {1000}, 2800, false},
      {"used every 20 min, just under 12 h",
       {1200,  2400,  3600,  4800,  6000,  7200,  8400,  9600,  10800, 12000, 13200, 14400,
        15600, 16800, 18000, 19200, 20400, 21600, 22800, 24000, 25200, 26400, 27600, 28800,
        30000, 31200, 32400, 33600, 34800, 36000, 37200, 38400, 39600, 40800, 42000},
       43199,
       true},
      {"used every 20 min, 12 h",
       {1200,  2400,  3600,  4800,  6000,  7200,  8400,  9600,  10800, 12000, 13200, 14400,
        15600, 16800, 18000, 19200, 20400, 21600, 22800, 24000, 25200, 26400, 27600, 28800,
        30000, 31200, 32400, 33600, 34800, 36000, 37200, 38400, 39600, 40800, 42000},
       43200,
       false},
  };
  for (const auto& c : cases) {
    Sessions sessions;
    // A login time other than zero shows that ages are counted from the login and not from the
    // clock's zero.
    const std::int64_t login = 5000;
    const SessionKeys keys = sessions.Open("alice", login);
    // A use that fails here would end the session before the moment under test, so the case stops
    // at once.
    for (const std::int64_t use : c.uses) ASSERT_EQ(sessions.Use(keys.id, login + use), "alice");
    // Use gives the user's name for a live session and an empty text for an ended one.
    EXPECT_EQ(sessions.Use(keys.id, login + c.check), c.live ? "alice" : "") << c.what;
    // The token check must draw the same limits as Use. Both calls carry the same time, so the
    // restart of the idle time by the first cannot change the answer of the second.
    EXPECT_EQ(sessions.UseWithToken(keys.id, keys.token, login + c.check), c.live) << c.what;
  }
}

TEST(Sessions, ALoginBeyondTheBoundEndsTheLongestUnusedSession) {
  // The limits are, in order, the idle seconds, the seconds from the login and the number of
  // sessions kept.
  Sessions sessions({1800, 43200, 3});
  const SessionKeys a = sessions.Open("a", 0);
  const SessionKeys b = sessions.Open("b", 1);
  const SessionKeys c = sessions.Open("c", 2);
  // The last uses are now a at 3, b at 1 and c at 2. Choosing by login time would end a instead of
  // b, so this use tells the two rules apart.
  ASSERT_EQ(sessions.Use(a.id, 3), "a");  // b is now the longest unused
  const SessionKeys d = sessions.Open("d", 4);
  EXPECT_EQ(sessions.Count(), 3u);
  EXPECT_EQ(sessions.Use(a.id, 5), "a");
  EXPECT_EQ(sessions.Use(b.id, 5), "");
  EXPECT_EQ(sessions.Use(c.id, 5), "c");
  EXPECT_EQ(sessions.Use(d.id, 5), "d");
}

// When c logs in at 2000, a has passed its 1800 s and b has been idle for 1000 s. With a gone
// there is one live session left, so c fits within the bound of 2 and b stays.
TEST(Sessions, EndedSessionsGoBeforeALiveOneIsEnded) {
  Sessions sessions({1800, 43200, 2});
  const SessionKeys a = sessions.Open("a", 0);
  const SessionKeys b = sessions.Open("b", 1000);
  sessions.Open("c", 2000);  // a has been idle 2000 s: it goes, not b
  EXPECT_EQ(sessions.Use(b.id, 2001), "b");
  EXPECT_EQ(sessions.Use(a.id, 2001), "");
  EXPECT_EQ(sessions.Count(), 2u);
}

// Both sessions are live at time 1, so every refusal comes from the id or the token and not from
// age. The token must match in full: one digit changed, one digit added, an empty text and another
// session's valid token all fail. For the changed digit, a final 0 becomes 1 and anything else
// becomes 0, so the text differs whatever the random token was.
TEST(Sessions, OnlyTheSessionsOwnTokenLetsItChangeSomething) {
  Sessions sessions;
  const SessionKeys a = sessions.Open("a", 0);
  const SessionKeys b = sessions.Open("b", 0);
  const struct {
    const char* what;
    std::string id;
    std::string token;
    bool allowed;
  } cases[] = {
      {"its own token", a.id, a.token, true},
      {"another session's token", a.id, b.token, false},
      {"the id as the token", a.id, a.id, false},
      {"no token", a.id, "", false},
      {"one digit off", a.id, a.token.substr(0, 63) + (a.token[63] == '0' ? "1" : "0"), false},
      {"the token a prefix longer", a.id, a.token + "0", false},
      {"the token as the id", a.token, a.token, false},
      {"no id", "", a.token, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sessions.UseWithToken(c.id, c.token, 1), c.allowed) << c.what;
}

TEST(Sessions, LogoutEndsOnlyThatSession) {
  Sessions sessions;
  const SessionKeys a = sessions.Open("a", 0);
  const SessionKeys b = sessions.Open("b", 0);
  EXPECT_TRUE(sessions.Close(a.id));
  // Close tells whether it ended a session, so a second logout with the same id gives false.
  EXPECT_FALSE(sessions.Close(a.id));
  EXPECT_EQ(sessions.Use(a.id, 1), "");
  EXPECT_EQ(sessions.TokenOf(a.id, 1), "");
  EXPECT_EQ(sessions.Use(b.id, 1), "b");
}

// HttpOnly keeps the id from the page's scripts, and SameSite=Strict keeps the browser from
// sending it with requests that come from other sites. Secure is added only when the flag is true,
// since a browser does not send such a cookie over plain HTTP.
TEST(SessionCookie, IsHttpOnlyStrictForTheWholeSiteAndSecureUnderTls) {
  EXPECT_EQ(SessionCookie("ab12", false), "qrx_session=ab12; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(SessionCookie("ab12", true),
            "qrx_session=ab12; HttpOnly; SameSite=Strict; Path=/; Secure");
  // Max-Age=0 makes the browser drop the cookie. The path has to be the one it was set with,
  // because a browser tells cookies apart by name, domain and path.
  EXPECT_EQ(ClearedSessionCookie(false),
            "qrx_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
}

// The name has to match as a whole, so neither xqrx_session nor qrx_sessionx counts. The cookie's
// place in the list does not matter, blanks around the pair are dropped, and a header without the
// cookie or without "=" gives an empty id.
TEST(SessionCookie, TheIdIsFoundAmongTheRequestsCookies) {
  const struct {
    const char* header;
    const char* id;
  } cases[] = {
      {"qrx_session=abc", "abc"},
      {"theme=dark; qrx_session=abc", "abc"},
      {"qrx_session=abc; theme=dark", "abc"},
      {"  qrx_session=abc  ;x=1", "abc"},
      {"", ""},
      {"theme=dark", ""},
      {"xqrx_session=abc", ""},
      {"qrx_sessionx=abc", ""},
      {"qrx_session", ""},
      {";;;", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionIdFromCookies(c.header), c.id) << c.header;
}

// A read without a live session gets 401, a refused change gets 403. Without a users file a change
// is refused even with a live session and its own token, and the loopback flag decides only about
// reads; with a users file that flag makes no difference.
TEST(Authorize, ReadingIsOpenOnLoopbackWithoutUsersChangingAlwaysNeedsSessionAndToken) {
  Sessions sessions;
  const SessionKeys live = sessions.Open("alice", 0);
  const SessionKeys ended = sessions.Open("bob", 0);
  ASSERT_TRUE(sessions.Close(ended.id));
  const std::string good = "qrx_session=" + live.id;
  const std::string gone = "qrx_session=" + ended.id;
  // This id has the right length and digits but was never opened, so its form alone must not be
  // enough.
  const std::string made_up = "qrx_session=" + std::string(64, 'a');
  const struct {
    bool users;
    bool loopback;
    bool changes;
    std::string cookie;
    std::string token;
    int status;
  } cases[] = {
      // No users file: reading on loopback only, changing never.
      {false, true, false, "", "", 200},
      {false, false, false, "", "", 403},
      {false, true, true, "", "", 403},
      {false, true, true, good, live.token, 403},
      // A users file: reading needs a live session, on loopback too.
      {true, true, false, "", "", 401},
      {true, false, false, "", "", 401},
      {true, false, false, gone, "", 401},
      {true, false, false, made_up, "", 401},
      {true, false, false, good, "", 200},
      {true, true, false, good, "", 200},
      // Changing: the session and its token.
      {true, false, true, good, live.token, 200},
      {true, true, true, good, live.token, 200},
      {true, false, true, good, "", 403},
      {true, false, true, good, ended.token, 403},
      {true, false, true, "", live.token, 403},
      {true, false, true, gone, ended.token, 403},
      {true, false, true, made_up, live.token, 403},
  };
  for (const auto& c : cases) {
    // The request's members come in another order than the table's: cookie, token, changes,
    // loopback, users. The last three are all bool, so the compiler would not notice a swap.
    const AuthDecision d =
        Authorize(sessions, {c.cookie, c.token, c.changes, c.loopback, c.users}, 10);
    EXPECT_EQ(d.status, c.status) << "users " << c.users << " loopback " << c.loopback
                                  << " changes " << c.changes << " cookie '" << c.cookie
                                  << "' token '" << c.token << "'";
    EXPECT_EQ(d.Allowed(), c.status == 200);
    // A reason is given exactly when the request is refused.
    EXPECT_EQ(d.why.empty(), c.status == 200) << d.why;
    if (c.status == 200 && c.users) {
      EXPECT_EQ(d.user, "alice");
    }
  }
}

// Allowed requests restart the idle time, reads and changes alike. The read at 1799 makes the
// change at 3598 possible, being 1799 s later. At 5398 exactly 1800 s have passed since that
// change, so the session has ended: the change gets 403 and the read 401.
TEST(Authorize, AnIdleSessionNoLongerReadsOrChanges) {
  Sessions sessions;
  const SessionKeys keys = sessions.Open("alice", 0);
  const std::string cookie = "qrx_session=" + keys.id;
  EXPECT_EQ(Authorize(sessions, {cookie, "", false, false, true}, 1799).status, 200);
  EXPECT_EQ(Authorize(sessions, {cookie, keys.token, true, false, true}, 3598).status, 200);
  EXPECT_EQ(Authorize(sessions, {cookie, keys.token, true, false, true}, 5398).status, 403);
  EXPECT_EQ(Authorize(sessions, {cookie, "", false, false, true}, 5398).status, 401);
}

}  // namespace
