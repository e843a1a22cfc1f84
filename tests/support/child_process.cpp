/*
 * Spawns a program with its standard streams tied to files and follows it by polling, so a wait is
 * bounded by a deadline. The exit status is kept once the child is reaped, and Wait, Signal and
 * the destructor consult it before they touch the pid again. The free functions read the files a
 * child writes and poll them or a condition in the same bounded way.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "child_launcher.h"

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path, Runs runs,
                           const std::string& stdin_path) {
  const std::vector<std::string> command = runs == Runs::kOnTarget ? LaunchCommand(argv) : argv;
  std::vector<char*> args;
  // The pointers borrow the strings in `command`, which must stay alive and unchanged until
  // posix_spawn has returned. The const_cast is there for the signature only, as posix_spawn does
  // not modify the strings.
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  // Appending keeps what an earlier child wrote to the same path, and lets stdout and stderr share
  // one file without overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // posix_spawn returns an error number instead of setting errno, and does not search PATH, so
  // args[0] must be a path. A failed start leaves -1, on which Started is false and Wait returns
  // nullopt at once.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // A child already reaped is left alone, since its pid may belong to another process by now.
  // After SIGKILL the Wait collects the child so that it does not stay a zombie.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  // waitpid can reap a child only once, so later calls answer from the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child that returned 3 gives 3; one ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Tested after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string WaitForFirstLine(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string content = ReadFile(path);
    const auto newline = content.find('\n');
    // Text without a newline may be half written, so it is read again on the next pass.
    if (newline != std::string::npos) return content.substr(0, newline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

int CountOf(const std::string& text, const std::string& piece) {
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}
