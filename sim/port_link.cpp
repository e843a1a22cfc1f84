#include "port_link.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace tq8031sim {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// The target a symbolic link holds, or nullopt when `path` is no symbolic link.
std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::nullopt;  // no sane target is that long
    target.resize(target.size() * 2);
  }
}

// Why `link_path` must not be replaced; empty when it may be (nothing there, or a link a
// simulator left behind).
std::string ReasonToKeep(const std::string& link_path) {
  struct stat own {};
  if (lstat(link_path.c_str(), &own) != 0) {
    if (errno == ENOENT) return "";
    return "cannot inspect it: " + ErrnoText();
  }
  if (S_ISDIR(own.st_mode)) return "it is a directory";
  if (S_ISREG(own.st_mode)) return "it is a regular file";
  if (!S_ISLNK(own.st_mode)) return "it is neither a symbolic link nor free";
  struct stat pointed {};
  if (stat(link_path.c_str(), &pointed) != 0) return "";  // dangling: left behind
  if (IsPseudoTerminalSlave(link_path)) return "";
  return "it is a symbolic link to something other than a pseudo-terminal";
}

}  // namespace

bool IsPseudoTerminalSlave(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  // Every devpts mount also holds a ptmx node (character device 5:2), which is no slave.
  if (major(status.st_rdev) == 5 && minor(status.st_rdev) == 2) return false;
  struct statfs file_system {};
  return statfs(path.c_str(), &file_system) == 0 && file_system.f_type == DEVPTS_SUPER_MAGIC;
}

PortLink::PortLink(std::string link_path, std::string target)
    : link_path_(std::move(link_path)), target_(std::move(target)) {
  const std::string reason = ReasonToKeep(link_path_);
  if (!reason.empty()) throw LinkError(link_path_ + ": not replaced with a link, " + reason);
  // Made beside the final name, then renamed over it: rename replaces a link atomically.
  const std::string fresh = link_path_ + ".new-" + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(target_.c_str(), fresh.c_str()) != 0) {
    throw LinkError(link_path_ + ": cannot create a link: " + ErrnoText());
  }
  if (rename(fresh.c_str(), link_path_.c_str()) != 0) {
    const std::string cause = ErrnoText();
    unlink(fresh.c_str());
    throw LinkError(link_path_ + ": cannot put the link in place: " + cause);
  }
}

PortLink::~PortLink() {
  // A newer simulator may have taken the path over; its link stays.
  if (ReadLink(link_path_) == target_) unlink(link_path_.c_str());
}

}  // namespace tq8031sim
