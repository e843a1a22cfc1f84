// Password hashes of the users file: libsodium's Argon2id strings ("$argon2id$...").
//
// New hashes take OPSLIMIT/MEMLIMIT_INTERACTIVE (2 passes over 64 MiB). The controllers
// the host runs on have 512 MB shared with the poll loop, the history and the broker
// client; MODERATE would take 256 MiB for every login being checked, half the machine,
// and seconds of CPU on a small ARM core. INTERACTIVE keeps a login under a second there
// while still costing a guesser 64 MiB per try.
#pragma once

#include <string>

/// The longest hash text libsodium writes (crypto_pwhash_STRBYTES less its NUL).
inline constexpr std::size_t kMaxPasswordHashLength = 127;

/// Hashes `password` with a fresh salt. False and `why` when libsodium cannot (it could
/// not start, or the memory the hash needs is not there).
bool HashPassword(const std::string& password, std::string& hash, std::string& why);

/// True when `password` is the one `hash` was made from. A malformed hash is never a match.
bool VerifyPassword(const std::string& hash, const std::string& password);

/// True when `hash` was made with other limits than HashPassword's (a login that
/// succeeded may then write it anew with `qrxhost passwd`).
bool HashNeedsRehash(const std::string& hash);

/// True when `text` has the form of a libsodium password hash: "$argon2id$" or
/// "$argon2i$", printable characters without ':' or spaces, of at most
/// kMaxPasswordHashLength.
bool LooksLikePasswordHash(const std::string& text);

/// A hash of a random password, made once with HashPassword's limits: checking a login
/// of an unknown user against it costs what checking a known one does. Empty when
/// libsodium cannot make one.
const std::string& DummyPasswordHash();

inline constexpr std::size_t kMinPasswordCharacters = 10;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

/// Why `password` cannot be a user's password (fewer than 10 characters, counted as
/// UTF-8, more than 1024 bytes, or a control character in it); empty when it can.
std::string PasswordProblem(const std::string& password);
