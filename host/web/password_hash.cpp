/*
 * Wraps libsodium's password hashing so that each entry point first makes sure the library has
 * started and that a stored text has the right form. HashPassword and HashNeedsRehash share the
 * two limits, so raising them marks older hashes as outdated while VerifyPassword still accepts
 * them, since a hash carries its own limits.
 */
#include "password_hash.h"

#include <sodium.h>

namespace {

constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// The header states the bound as a plain number to stay free of sodium.h; the build stops if the
// two drift apart.
static_assert(crypto_pwhash_STRBYTES == kMaxPasswordHashLength + 1,
              "the hash bound follows libsodium's");

bool SodiumReady() {
  // A static local is initialised once, even with several threads, so a failed start is remembered
  // and not tried again.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool HashPassword(const std::string& password, std::string& hash, std::string& why) {
  if (!SodiumReady()) {
    why = "libsodium could not be initialised";
    return false;
  }
  char text[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(text, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    // The shift by 20 turns bytes into MiB: 67108864 reads as 64.
    why = "the password could not be hashed (it needs " + std::to_string(kMemLimit >> 20) +
          " MiB of memory)";
    return false;
  }
  hash = text;
  sodium_memzero(text, sizeof text);
  return true;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  if (!SodiumReady() || !LooksLikePasswordHash(hash)) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool HashNeedsRehash(const std::string& hash) {
  // A text that is no hash at all counts as outdated too.
  if (!SodiumReady() || !LooksLikePasswordHash(hash)) return true;
  return crypto_pwhash_str_needs_rehash(hash.c_str(), kOpsLimit, kMemLimit) != 0;
}

bool LooksLikePasswordHash(const std::string& text) {
  if (text.size() > kMaxPasswordHashLength) return false;
  if (!StartsWith(text, "$argon2id$") && !StartsWith(text, "$argon2i$")) return false;
  for (const char c : text) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned (they
    // lie above '~').
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

const std::string& DummyPasswordHash() {
  static const std::string hash = [] {
    std::string made;
    std::string why;
    if (!SodiumReady()) return made;
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    // The secret is passed with its length, so zero bytes in it count. On failure HashPassword
    // leaves the output untouched and the result stays empty.
    HashPassword(std::string(reinterpret_cast<const char*>(secret), sizeof secret), made, why);
    sodium_memzero(secret, sizeof secret);
    return made;
  }();
  return hash;
}

std::string PasswordProblem(const std::string& password) {
  if (password.size() > kMaxPasswordBytes) {
    return "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
  }
  std::size_t characters = 0;
  for (const char c : password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "the password has a control character";
    // "é" is the bytes C3 A9: C3 counts as one, A9 masks to 0x80 and adds nothing.
    characters += (byte & 0xc0) != 0x80;  // a UTF-8 continuation byte is no new character
  }
  if (characters < kMinPasswordCharacters) {
    return "the password is shorter than " + std::to_string(kMinPasswordCharacters) + " characters";
  }
  return {};
}
