// A fresh open of a line by another, unprivileged program, for the tests of the port's
// claim: root ignores a line's exclusive mode, so a test running as root makes the open
// from a child that drops to the user nobody first, as the service's own user meets it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

/// Runs `probe` in a child process, as nobody when this one is root, and returns what it
/// said.
inline std::string AsUnprivileged(const std::function<std::string()>& probe) {
  constexpr uid_t kNobody = 65534;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    close(out[0]);
    std::string said;
    if (getuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      said = "cannot drop to nobody";
    } else {
      said = probe();
    }
    const ssize_t n = write(out[1], said.data(), said.size());
    _exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string said;
  char buf[512];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return said;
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
