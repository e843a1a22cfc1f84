// qrxhost passwd: sets or removes a user of the web console's users file. The password
// comes from the terminal (twice, without echo) or one line of standard input, never
// from the command line, and neither it nor its hash is ever shown.

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "commands.h"
#include "password_hash.h"
#include "users_file.h"

namespace {

// One line of `in` without its line end, of at most kMaxPasswordBytes + 1 bytes (a
// longer one is then refused by PasswordProblem). False at the end of input.
bool ReadLine(std::FILE* in, std::string& line) {
  line.clear();
  bool any = false;
  for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
    any = true;
    if (c == '\n') break;
    if (line.size() <= kMaxPasswordBytes) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

termios g_saved_terminal{};

// Ctrl-C at the prompt must not leave the terminal without its echo.
void RestoreTerminalAndDie(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Reads a line from the terminal on standard input with its echo off.
bool ReadHidden(const char* prompt, std::string& line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  const bool echo_off = ::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0;
  if (echo_off) {
    termios hidden = g_saved_terminal;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      std::signal(signal, RestoreTerminalAndDie);
    }
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &hidden);
  }
  const bool read = ReadLine(stdin, line);
  if (echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
  }
  return read;
}

bool ReadPassword(const std::string& user, std::string& password, const Reporter& report) {
  if (!::isatty(STDIN_FILENO)) {
    if (!ReadLine(stdin, password)) {
      report("no password on standard input (one line is read)");
      return false;
    }
    return true;
  }
  std::string again;
  if (!ReadHidden(("Password for " + user + ": ").c_str(), password) ||
      !ReadHidden("Again: ", again)) {
    report("no password was typed");
    return false;
  }
  if (password != again) {
    report("the two passwords differ; nothing was changed");
    return false;
  }
  return true;
}

// The file's text as it is, "" when there is none yet; checked as the host reads it.
bool ReadCurrent(const std::string& path, std::string& text, const Reporter& report) {
  std::string error;
  bool missing = false;
  if (ReadUsersFileText(path, text, error, &missing)) return true;
  text.clear();
  if (missing) return true;
  report(error);
  return false;
}

}  // namespace

int RunPasswd(const HostOptions& options, const Reporter& report) {
  const std::string& path = options.users_path;
  const std::string& user = options.passwd_words.front();
  const std::string name_problem = UserNameProblem(user);
  if (!name_problem.empty()) {
    report("passwd: " + name_problem);
    return kExitUsage;
  }
  std::string text;
  if (!ReadCurrent(path, text, report)) return kExitFailure;

  std::string updated;
  if (options.passwd_delete) {
    bool found = false;
    updated = WithoutUser(text, user, found);
    if (!found) {
      report(path + ": there is no user " + user + "; nothing was changed");
      return kExitFailure;
    }
  } else {
    std::string password;
    if (!ReadPassword(user, password, report)) return kExitFailure;
    const std::string problem = PasswordProblem(password);
    if (!problem.empty()) {
      report(problem + "; nothing was changed");
      return kExitFailure;
    }
    std::string hash;
    std::string why;
    if (!HashPassword(password, hash, why)) {
      report(why);
      return kExitFailure;
    }
    updated = WithUser(text, user, hash);
  }
  UsersList check;
  std::string error;
  if (!ParseUsersText(updated, check, error)) {
    report(path + ": " + error + "; nothing was changed");
    return kExitFailure;
  }
  std::string why;
  if (!WriteUsersFile(path, updated, why)) {
    report(path + ": " + why);
    return kExitFailure;
  }
  report(options.passwd_delete ? "user " + user + " removed from " + path
                               : "password of user " + user + " set in " + path);
  return kExitOk;
}
