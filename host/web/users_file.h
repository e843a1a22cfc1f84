// The web console's users file: one line per user, NAME:HASH, '#' comments and blank
// lines kept as they stand. It holds password hashes, so the host reads it only when it
// is a regular file of the reading user (or root) that group and others can neither
// read nor write, as ssh does with its keys; `qrxhost passwd` writes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

inline constexpr std::size_t kMaxUsers = 256;
inline constexpr std::size_t kMaxUserNameLength = 32;
/// The longest line: a name, ':' and the longest hash, with room to spare for comments.
inline constexpr std::size_t kMaxUsersFileLine = 256;
inline constexpr std::size_t kMaxUsersFileBytes = 128u << 10;

struct UserEntry {
  std::string name;
  std::string hash;
};

struct UsersList {
  std::vector<UserEntry> users;
  /// The hash of `name`, nullptr when there is no such user.
  const std::string* HashOf(const std::string& name) const;
};

/// Why `name` cannot be a user's name (1 to 32 of A-Z a-z 0-9 . _ -); empty when it can.
std::string UserNameProblem(const std::string& name);

/// Reads the text of a users file. False and `error` ("line N: why") at the first line
/// that is not a comment, a blank line or NAME:HASH, at a name given twice, or past
/// kMaxUsers users.
bool ParseUsersText(const std::string& text, UsersList& list, std::string& error);

/// Why a users file with this mode and owner must not be read by `reader`; empty when it
/// may (root may read any owner's). Pure, so every mode is tested without a file.
std::string UsersFileModeProblem(mode_t mode, uid_t owner, uid_t reader);

/// Reads and parses the users file at `path`: never through a symbolic link, only a
/// regular file that UsersFileModeProblem allows. False and `error` naming the path and
/// why. `missing` tells a file that is not there from one that is wrong.
bool ReadUsersFile(const std::string& path, UsersList& list, std::string& error,
                   bool* missing = nullptr);
/// The same checks, and the file's text as it stands (for `qrxhost passwd` to edit).
bool ReadUsersFileText(const std::string& path, std::string& text, std::string& error,
                       bool* missing = nullptr);

/// `text` with NAME's line set to NAME:HASH (in its place, or appended), every other
/// line kept.
std::string WithUser(const std::string& text, const std::string& name, const std::string& hash);
/// `text` without NAME's line; `found` says whether it had one.
std::string WithoutUser(const std::string& text, const std::string& name, bool& found);

/// Replaces the file at `path` by `text`: a new file of mode 0600 and the old file's
/// owner in the same folder, written and synced, renamed over it, the folder synced.
/// False and `why`.
bool WriteUsersFile(const std::string& path, const std::string& text, std::string& why);

/// Checks a login: true when `name` is a user and `password` its password. An unknown
/// user is checked against a dummy hash, so that the answer takes as long.
bool CheckLogin(const UsersList& list, const std::string& name, const std::string& password);

/// Checks a password against a hash (VerifyPassword unless a test counts the checks).
using PasswordCheck = std::function<bool(const std::string& hash, const std::string& password)>;
bool CheckLogin(const UsersList& list, const std::string& name, const std::string& password,
                const PasswordCheck& check);
