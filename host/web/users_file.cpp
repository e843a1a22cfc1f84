/*
 * Reads, edits and atomically replaces the text file of user names and password hashes, and checks
 * logins against it. Reading goes through ReadSecretFile and then ParseUsersText, which accepts
 * the file whole or reports the first bad line. Editing works on the raw text instead: WithUser
 * and WithoutUser change only the lines of one name, so comments survive, and WriteUsersFile puts
 * the result in place by renaming a finished temporary file.
 */
#include "users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_guard.h"
#include "password_hash.h"
#include "unique_fd.h"

namespace {

// Explicit ranges keep the answer independent of the locale. Leaving out ':' and '#' means a valid
// name can neither be cut short at the separator nor turn its line into a comment.
bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsCommentOrBlank(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  return first == std::string::npos || line[first] == '#';
}

// The name a NAME:HASH line is for; empty for comments, blank lines and lines without ':'.
std::string NameOfLine(const std::string& line) {
  if (IsCommentOrBlank(line)) return {};
  const auto colon = line.find(':');
  // The hash is not looked at, so a line with a damaged hash still belongs to its name and can be
  // replaced or removed.
  return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

// A final newline ends the last line and does not start another: "a\n\nb\n" gives "a", "" and "b",
// and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  // Each line gets a newline, so a text that lacked the final one gains it after an edit.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool ParseUserLine(const std::string& line, UserEntry& entry, std::string& why) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) {
    why = "not NAME:HASH (no ':')";
    return false;
  }
  // The split is at the first ':', and everything after it counts as the hash. `entry` is filled
  // before the checks, so it means nothing when this returns false.
  entry.name = line.substr(0, colon);
  entry.hash = line.substr(colon + 1);
  const std::string name_problem = UserNameProblem(entry.name);
  if (!name_problem.empty()) {
    why = name_problem;
    return false;
  }
  if (!LooksLikePasswordHash(entry.hash)) {
    why = "the hash of user " + entry.name +
          " is not a password hash written by qrxhost passwd ($argon2id$...)";
    return false;
  }
  return true;
}

// "users" gives ".", "/users" gives "/" and "/etc/q/users" gives "/etc/q".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The pointer leads into `users` and is good only until that vector changes.
const std::string* UsersList::HashOf(const std::string& name) const {
  for (const UserEntry& entry : users) {
    if (entry.name == name) return &entry.hash;
  }
  return nullptr;
}

std::string UserNameProblem(const std::string& name) {
  if (name.empty()) return "a user's name is empty";
  if (name.size() > kMaxUserNameLength) {
    return "a user's name is longer than " + std::to_string(kMaxUserNameLength) + " characters";
  }
  for (const char c : name) {
    if (!IsNameCharacter(c)) {
      return "a user's name has a character other than A-Z, a-z, 0-9, '.', '_' and '-'";
    }
  }
  return {};
}

bool ParseUsersText(const std::string& text, UsersList& list, std::string& error) {
  // Old entries go first, but on failure the users before the bad line remain, so a caller must
  // not use the list after false.
  list.users.clear();
  const std::vector<std::string> lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Counts from 1 and includes comments and blank lines, so the number matches what an editor
    // shows.
    const std::string at = "line " + std::to_string(i + 1) + ": ";
    if (line.size() > kMaxUsersFileLine) {
      error = at + "longer than " + std::to_string(kMaxUsersFileLine) + " characters";
      return false;
    }
    // This stands before the comment test, so a file with CRLF line ends is refused even if its
    // first line is a comment.
    if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) {
      error = at + "has a NUL or carriage return character";
      return false;
    }
    if (IsCommentOrBlank(line)) continue;
    UserEntry entry;
    std::string why;
    if (!ParseUserLine(line, entry, why)) {
      error = at + why;
      return false;
    }
    if (list.HashOf(entry.name) != nullptr) {
      error = at + "user " + entry.name + " is given twice";
      return false;
    }
    // Tested before adding: the 256th user is accepted and the 257th refused.
    if (list.users.size() == kMaxUsers) {
      error = at + "more than " + std::to_string(kMaxUsers) + " users";
      return false;
    }
    list.users.push_back(std::move(entry));
  }
  return true;
}

std::string UsersFileModeProblem(mode_t mode, uid_t owner, uid_t reader) {
  return SecretFileModeProblem(mode, owner, reader, "password hashes");
}

bool ReadUsersFileText(const std::string& path, std::string& text, std::string& error,
                       bool* missing) {
  std::string why;
  if (!ReadSecretFile(path, kMaxUsersFileBytes, "password hashes", text, why, missing)) {
    error = path + ": " + why;
    return false;
  }
  return true;
}

bool ReadUsersFile(const std::string& path, UsersList& list, std::string& error, bool* missing) {
  std::string text;
  if (!ReadUsersFileText(path, text, error, missing)) return false;
  std::string why;
  if (!ParseUsersText(text, list, why)) {
    error = path + ": " + why;
    return false;
  }
  return true;
}

std::string WithUser(const std::string& text, const std::string& name, const std::string& hash) {
  std::vector<std::string> lines = SplitLines(text);
  bool replaced = false;
  for (std::string& line : lines) {
    // `name` must not be empty, since NameOfLine gives an empty string for comments and blank
    // lines and they would all match. The loop does not stop at a match, so a name listed twice
    // has both lines set.
    if (NameOfLine(line) == name) {
      line = name + ":" + hash;
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(name + ":" + hash);
  return JoinLines(lines);
}

std::string WithoutUser(const std::string& text, const std::string& name, bool& found) {
  std::vector<std::string> kept;
  found = false;
  for (const std::string& line : SplitLines(text)) {
    // Each line of that name is dropped; a commented-out "#ann:..." has no name here and stays.
    if (NameOfLine(line) == name) {
      found = true;
      continue;
    }
    kept.push_back(line);
  }
  return JoinLines(kept);
}

bool WriteUsersFile(const std::string& path, const std::string& text, std::string& why) {
  // The temporary file sits beside the target because rename() replaces atomically only within one
  // file system.
  std::string temporary = path + ".XXXXXX";
  // mkstemp makes the file afresh (never through a link) with mode 0600.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    why = std::string("cannot create a new file beside it: ") + std::strerror(errno);
    return false;
  }
  // The file keeps its owner (root editing the service user's file leaves it the
  // service user's); a user who is not root only ever replaces a file of its own.
  struct stat old {};
  // The tests run left to right: no old file to stat means no owner to keep, the same owner and
  // group need no change, and only otherwise is fchown tried. If that fails, the old file is left
  // alone.
  const bool keeps_owner = ::stat(path.c_str(), &old) != 0 ||
                           (old.st_uid == ::geteuid() && old.st_gid == ::getegid()) ||
                           ::fchown(fd.get(), old.st_uid, old.st_gid) == 0;
  // The chain stops at the first failure, leaving that step's errno. The data is synced before the
  // rename, so that a power cut cannot leave the final name on a half-written file.
  const bool written = keeps_owner && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 &&
                       WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0;
  // Saved now because close() below may overwrite errno.
  const int write_errno = errno;
  // close() comes first in the condition so that it runs even after a failed write; its own
  // failure counts too, as it can report a late write error. release() hands the descriptor over
  // so that it is closed once.
  if (::close(fd.release()) != 0 || !written) {
    why = std::string("cannot write the new file: ") + std::strerror(written ? errno : write_errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // Readers opening the path see either the whole old file or the whole new one.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    why = std::string("cannot rename the new file over it: ") + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself survives a power cut only once the folder is synced.
  UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place here, so a folder that cannot be opened or synced does not
  // turn the answer into a failure.
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

bool CheckLogin(const UsersList& list, const std::string& name, const std::string& password,
                const PasswordCheck& check) {
  const std::string* hash = list.HashOf(name);
  if (hash == nullptr) {
    // The result is dropped on purpose: the call only spends the time of a real check, and even a
    // password matching the dummy hash must not log anyone in.
    check(DummyPasswordHash(), password);
    return false;
  }
  return check(*hash, password);
}

bool CheckLogin(const UsersList& list, const std::string& name, const std::string& password) {
  return CheckLogin(list, name, password, VerifyPassword);
}
