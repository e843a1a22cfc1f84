// Password hashes against libsodium itself: a hash it makes is taken, the limits of
// ours are read from the hash text, and passwords are counted in characters.

#include "password_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace {

// Hashes, verifies and screens passwords, with libsodium called directly once as an independent
// source of a hash. One hash of kPassword is made on first use and shared, because the limits make
// each hashing costly in memory and time. The other tests cover the accepted form of a hash text,
// the rules for a new password and the dummy hash.
const std::string kPassword = "correct horse battery";

const std::string& OurHash() {
  static const std::string hash = [] {
    std::string made, why;
    EXPECT_TRUE(HashPassword(kPassword, made, why)) << why;
    return made;
  }();
  return hash;
}

TEST(PasswordHash, OursIsArgon2idWithTheInteractiveLimitsAndTakesOnlyItsPassword) {
  // 64 MiB and two passes, libsodium's interactive limits, as the hash text states them.
  EXPECT_EQ(OurHash().rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << OurHash();
  EXPECT_TRUE(VerifyPassword(OurHash(), kPassword));
  EXPECT_FALSE(HashNeedsRehash(OurHash()));
  // Each differs from the password by a single step apart from the empty one: a character short,
  // another case, a trailing space or newline. Trimming or case folding would let one through.
  for (const char* wrong : {"", "correct horse batter", "Correct horse battery",
                            "correct horse battery ", "correct horse battery\n"}) {
    EXPECT_FALSE(VerifyPassword(OurHash(), wrong)) << '"' << wrong << '"';
  }
  std::string again, why;
  ASSERT_TRUE(HashPassword(kPassword, again, why));
  EXPECT_NE(again, OurHash()) << "each hash has its own salt";
}

TEST(PasswordHash, AHashLibsodiumMadeWithOtherLimitsIsVerifiedAndNeedsARehash) {
  // Needed before other libsodium calls. It returns 1 when the library is already initialised, so
  // only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  char made[crypto_pwhash_STRBYTES];
  const std::string password = "an older password";
  ASSERT_EQ(crypto_pwhash_str(made, password.data(), password.size(),
                              crypto_pwhash_OPSLIMIT_MIN + 2, crypto_pwhash_MEMLIMIT_MIN),
            0);
  EXPECT_TRUE(VerifyPassword(made, password));
  EXPECT_FALSE(VerifyPassword(made, kPassword));
  EXPECT_TRUE(HashNeedsRehash(made));
}

// Only the form is judged, so a text may pass without matching any password. The prefix has 10
// characters, and 10 + 117 = 127 is the longest text that fits libsodium's 128-byte buffer with
// its closing zero.
TEST(PasswordHash, OnlyTheFormOfAHashIsTakenForOne) {
  const struct {
    std::string text;
    bool hash;
  } cases[] = {
      {"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", true},
      {"$argon2i$v=19$m=32768,t=4,p=1$c2FsdA$aGFzaA", true},
      {"", false},
      {"plain password", false},
      {"$2y$10$abcdefghijklmnopqrstuv", false},  // another scheme
      {"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aG FzaA", false},
      {"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aG:FzaA", false},  // would split a line
      {"$argon2id$" + std::string(117, 'a'), true},              // 127 characters
      {"$argon2id$" + std::string(118, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksLikePasswordHash(c.text), c.hash) << c.text;
    if (!c.hash) {
      EXPECT_FALSE(VerifyPassword(c.text, kPassword)) << c.text;
    }
  }
}

// The minimum counts characters but the maximum counts bytes: nine two-byte characters are refused
// despite their 18 bytes, ten are taken.
TEST(PasswordHash, APasswordHasTenCharactersAtLeastCountedAsUtf8) {
  const struct {
    // The literal with \x7f is split in two because a hex escape would otherwise swallow the
    // digits that follow it.
    std::string password;
    const char* problem;  // a piece of the refusal, nullptr when taken
  } cases[] = {
      {"123456789", "shorter than 10 characters"},
      {"1234567890", nullptr},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4",
       "shorter than 10"},  // nine two-byte characters in 18 bytes
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", nullptr},
      {"", "shorter"},
      {"1234567890\t", "control character"},
      {"12345\x7f"
       "67890",
       "control character"},
      {std::string(1024, 'x'), nullptr},
      {std::string(1025, 'x'), "longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    const std::string problem = PasswordProblem(c.password);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << c.password;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.password << ": " << problem;
    }
  }
}

TEST(PasswordHash, TheDummyHashIsOneOfOursAndMatchesNoPasswordAnyoneKnows) {
  const std::string& dummy = DummyPasswordHash();
  EXPECT_EQ(dummy.rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << dummy;
  // Compares addresses, so a second call must return the same object and not an equal copy.
  EXPECT_EQ(&dummy, &DummyPasswordHash()) << "made once";
  EXPECT_FALSE(VerifyPassword(dummy, ""));
  EXPECT_FALSE(VerifyPassword(dummy, kPassword));
}

}  // namespace
