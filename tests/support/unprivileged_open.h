// A fresh open of a line by another, unprivileged program, for the tests of the port's
// claim: root ignores a line's exclusive mode, so a test running as root makes the open
// from a child that drops to the user nobody first, as the service's own user meets it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "forked_child.h"

/// Runs `probe` in a child process, as nobody when this one is root, and returns what it
/// said.
inline std::string AsUnprivileged(const std::function<std::string()>& probe) {
  constexpr uid_t kNobody = 65534;
  return TextFromChild([&probe]() -> std::string {
    if (getuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      return "cannot drop to nobody";
    }
    return probe();
  });
}

/// Opens and closes `path` as another program would: "opened", or the reason it could not.
inline std::string FreshOpen(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "opened";
}

/// A fresh open of `path` by an unprivileged program (see AsUnprivileged).
inline std::string UnprivilegedOpen(const std::string& path) {
  return AsUnprivileged([&path] { return FreshOpen(path); });
}
