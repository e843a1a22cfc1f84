// A piece of a test run in a forked child, for what a test must not do to its own
// process (drop root, limit the size of its files), and heard of through a pipe.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

/// Runs `body` in a forked child and returns the text it returned ("no pipe" or "no child"
/// when there could be none). The child ends with _exit: it runs none of this process's
/// exit handlers, and writes nothing else.
inline std::string TextFromChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return "no child";
  }
  if (child == 0) {
    close(out[0]);
    const std::string said = body();
    const ssize_t n = write(out[1], said.data(), said.size());
    _exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string said;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return said;
}
