/*
 * Guards the files the host reads and writes: it checks what kind of file a path leads to, bounds
 * how much is read and keeps output files apart from each other and from files that must be kept.
 * Readers open first and then examine the open descriptor, so the file checked is the file read.
 * Appending checks the path, opens it and checks the descriptor again. Replacing writes a
 * temporary file beside the target, looks at the path once more and renames over it. Failures come
 * back as a short reason without the path of the file asked for, except in the check of all output
 * files, which adds option and path.
 */
#include "file_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "unique_fd.h"

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string NotRegular(mode_t mode) { return "it is " + KindOf(mode) + ", not a regular file"; }

// A FIFO can be appended to but not replaced, because the rename would put a regular file in its
// place.
bool Takes(mode_t mode, OutputUse use) {
  return S_ISREG(mode) || (use == OutputUse::kAppend && S_ISFIFO(mode));
}

std::string Octal(mode_t mode) {
  // The mask leaves at most four octal digits, so the text and its terminator fit: mode 0100640
  // gives "0640".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "128 KiB", "16 MiB": a bound as an operator reads it.
std::string SizeWords(std::uint64_t bytes) {
  // A unit is used only when it divides the bound exactly: 131072 gives "128 KiB", while 1536
  // stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Reads what is left of a secret file's `fd` into `text`, at most `max_bytes` in all.
// `text` has room for them all, so that no copy of the secret is left behind in memory
// given back by a growing string, and the buffer on the stack is wiped.
bool ReadSecretText(int fd, std::uint64_t max_bytes, std::string& text, std::string& why) {
  text.clear();
  text.reserve(static_cast<std::size_t>(max_bytes));
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // Compared by subtraction, which cannot wrap because text never grows past max_bytes. With a
    // bound of 4096, a first read of 4096 bytes passes and one more byte is refused, as 1 > 0.
    if (static_cast<std::uint64_t>(n) > max_bytes - text.size()) {
      why = "it is larger than " + SizeWords(max_bytes);
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The loop leaves by break, not return, so that failures are wiped too. Unlike a plain memset,
  // explicit_bzero is not optimised away.
  explicit_bzero(buffer, sizeof buffer);
  return ok;
}

// Reads errno when called, so call it before anything else that may change errno.
std::string Errno(const char* doing) { return std::string(doing) + ": " + std::strerror(errno); }

// PATH.tmp, created afresh: a leftover regular file (a host stopped mid-write) is
// removed first; anything else there is left alone and refused.
int CreateTemporary(const std::string& temporary, std::string& why) {
  // The first attempt may find a leftover and remove it; the second then creates the file. A path
  // that exists again on the second attempt ends in the refusal below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL refuses whatever already has the name, a link included, so an existing file is never
    // opened and written into here.
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      why = std::string("cannot write: ") + std::strerror(errno) + " (creating " + temporary + ")";
      return -1;
    }
    struct stat st {};
    if (::lstat(temporary.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    if (!S_ISREG(st.st_mode)) {
      why = temporary + ": " + NotRegular(st.st_mode) + "; it is left alone";
      return -1;
    }
    // ENOENT means the leftover went away by itself, which serves as well as removing it.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      why = temporary + ": " + Errno("cannot remove the leftover");
      return -1;
    }
  }
  why = temporary + ": cannot create: it keeps coming back";
  return -1;
}

// The file a metrics path is written as: the path, or the file a link the operator
// named points to.
bool ReplacedFile(const std::string& path, std::string& target, std::string& why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing at the path is fine: the rename will create it.
    if (errno != ENOENT) {
      why = Errno("cannot look at it");
      return false;
    }
    target = path;
    return true;
  }
  if (!S_ISLNK(st.st_mode)) {
    target = path;
    if (S_ISREG(st.st_mode)) return true;
    why = NotRegular(st.st_mode);
    return false;
  }
  // Looks through the link and refuses one that leads nowhere or to something other than a regular
  // file.
  why = OutputPathProblem(path, OutputUse::kReplace);
  if (!why.empty()) return false;
  char resolved[PATH_MAX];
  // With the resolved path as the target, the rename replaces the file behind the link and leaves
  // the link itself in place.
  if (::realpath(path.c_str(), resolved) == nullptr) {
    why = Errno("cannot follow the link");
    return false;
  }
  target = resolved;
  return true;
}

}  // namespace

bool ReadBoundedFile(const std::string& path, std::uint64_t max_bytes, std::string& text,
                     std::string& why) {
  // Non-blocking, so that a FIFO without a writer is refused instead of waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "it is a directory, not a file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = NotRegular(st.st_mode);
    return false;
  }
  const std::string bound = std::to_string(max_bytes >> 20) + " MiB";
  // Checked before the reserve below, so that an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    why = "it is larger than " + bound + " (" + std::to_string(st.st_size) + " bytes)";
    return false;
  }
  text.clear();
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // The size from fstat is only a first answer: the file may grow meanwhile, so the bound is
    // applied to each read as well.
    if (static_cast<std::uint64_t>(n) > max_bytes - text.size()) {
      why = "it is larger than " + bound + " (it grew while read)";
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Works on the values passed in alone and returns an empty text when they are acceptable. The
// order matters for the message: kind first, then owner, then mode.
std::string SecretFileModeProblem(mode_t mode, uid_t owner, uid_t reader,
                                  const std::string& holds) {
  if (!S_ISREG(mode)) return "it is not a regular file";
  // Root may read anyone's file anyway: `sudo qrxhost passwd` edits the service's.
  if (owner != reader && owner != 0 && reader != 0) {
    return "it is owned by user id " + std::to_string(owner) + ", not by user id " +
           std::to_string(reader) + " who reads it, nor by root";
  }
  // Any single bit for group or others is enough: 0640 leaves 0040 and is refused, while 0600 and
  // 0400 leave nothing.
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    return "its mode " + Octal(mode) + " lets group or others at it; it holds " + holds +
           " (chmod 600 it)";
  }
  return {};
}

bool ReadSecretFile(const std::string& path, std::uint64_t max_bytes, const std::string& holds,
                    std::string& text, std::string& why, bool* missing) {
  // Cleared first, so it ends up true only when the open failed with ENOENT. A caller can thus
  // tell an absent file from one that is refused.
  if (missing != nullptr) *missing = false;
  // Non-blocking, so that a FIFO is refused instead of waited on; a link is never followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Kept in a variable because building the texts below may change errno.
    const int open_errno = errno;
    if (missing != nullptr) *missing = open_errno == ENOENT;
    why = open_errno == ELOOP ? std::string("it is a symbolic link; name the file itself")
                              : std::string(std::strerror(open_errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // Judged by the open descriptor and the effective user, before a byte of the content is read.
  why = SecretFileModeProblem(st.st_mode, st.st_uid, ::geteuid(), holds);
  if (!why.empty()) return false;
  return ReadSecretText(fd.get(), max_bytes, text, why);
}

// An empty result means the path can be used, and that includes a path where nothing exists yet. A
// link is judged by what it leads to, and a dangling one is refused.
std::string OutputPathProblem(const std::string& path, OutputUse use) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : Errno("cannot look at it");
  }
  if (S_ISLNK(st.st_mode)) {
    // This overwrites st with the link's target, so the message below names the target's kind.
    if (::stat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? "it is a symbolic link to nothing" : Errno("cannot follow the link");
    }
    if (!Takes(st.st_mode, use)) return "it is a symbolic link to " + KindOf(st.st_mode);
    return {};
  }
  return Takes(st.st_mode, use) ? std::string() : NotRegular(st.st_mode);
}

// Returns a descriptor the caller must close, or -1 with the reason in why.
int OpenForAppend(const std::string& path, std::string& why) {
  why = OutputPathProblem(path, OutputUse::kAppend);
  if (!why.empty()) return -1;
  struct stat st {};
  const bool named_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  // A link the operator named is followed to the file that is there; nothing is created
  // through it. Any other path is never followed in its last component.
  const int flags =
      O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | (named_link ? 0 : O_CREAT | O_NOFOLLOW);
  // Without O_NONBLOCK, opening a FIFO for writing waits here until it has a reader.
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) {
    why =
        errno == ELOOP ? "it became a symbolic link, which is not followed" : Errno("cannot open");
    return -1;
  }
  // The path may have changed since it was checked, so the kind is checked again on what was
  // really opened.
  if (::fstat(fd.get(), &st) != 0) {
    why = Errno("cannot look at it");
    return -1;
  }
  if (!Takes(st.st_mode, OutputUse::kAppend)) {
    why = NotRegular(st.st_mode);
    return -1;
  }
  return fd.release();
}

// The new text is complete in the temporary file before the rename, so someone opening the path
// finds the old content or the new, not a half-written file.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& why) {
  std::string target;
  if (!ReplacedFile(path, target, why)) return false;
  // Beside the target, because rename cannot cross file systems.
  const std::string temporary = target + ".tmp";
  UniqueFd fd(CreateTemporary(temporary, why));
  if (fd.get() < 0) return false;
  const bool written = WriteAll(fd.get(), text);
  // Saved because the close below may overwrite it.
  const int write_errno = errno;
  // The close comes first in the condition so that it also happens after a failed write. Its
  // result counts, since some file systems report a write error only then. The release keeps fd
  // from closing the descriptor a second time.
  if (::close(fd.release()) != 0 || !written) {
    why = std::string("cannot write: ") + std::strerror(written ? errno : write_errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // What is at the path now, just before it is replaced.
  std::string now_target;
  // Resolved a second time: if the path was a link to one file and now leads to another, the
  // targets differ and nothing is replaced.
  if (!ReplacedFile(path, now_target, why) || now_target != target) {
    if (why.empty()) why = "it changed while the new file was written";
    ::unlink(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    why = Errno("cannot rename the new file over it");
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Device and inode numbers also catch hard links and symbolic links, but need both files to exist.
// Otherwise the resolved paths are compared, so "/tmp/../tmp/a.log" equals "/tmp/a.log" before
// either is created. A path that cannot be resolved counts as different.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

bool CheckOutputFiles(const std::vector<NamedFile>& appended,
                      const std::vector<NamedFile>& replaced, const std::vector<NamedFile>& kept,
                      std::string& error) {
  // Points into the caller's lists, which stay unchanged during the call.
  std::vector<const NamedFile*> outputs;
  const auto check = [&](const std::vector<NamedFile>& files, OutputUse use) {
    for (const NamedFile& f : files) {
      // An entry with an empty path takes no part in the checks.
      if (f.path.empty()) continue;
      const std::string problem = OutputPathProblem(f.path, use);
      if (!problem.empty()) {
        error = f.option + " " + f.path + ": " + problem +
                (use == OutputUse::kReplace ? "; qrxhost replaces only a regular file"
                                            : "; qrxhost appends only to a regular file or a FIFO");
        return false;
      }
      outputs.push_back(&f);
    }
    return true;
  };
  // The kinds of all outputs are settled before any two files are compared; the first problem
  // found ends the check.
  if (!check(appended, OutputUse::kAppend) || !check(replaced, OutputUse::kReplace)) return false;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& out = *outputs[i];
    const auto clash = [&](const NamedFile& other) {
      if (other.path.empty() || !SameFile(out.path, other.path)) return false;
      error = out.option + " " + out.path + ": it is the same file as " + other.option + " " +
              other.path + "; an output file must be a file of its own";
      return true;
    };
    // Kept files are compared with outputs but not with one another, so two options may name the
    // same kept file.
    for (const NamedFile& k : kept) {
      if (clash(k)) return false;
    }
    // Starting at i + 1 compares each pair of outputs once and no output with itself.
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (clash(*outputs[j])) return false;
    }
  }
  return true;
}
