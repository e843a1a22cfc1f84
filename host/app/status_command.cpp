// qrxhost status: the running host's devices as its web console's /api/devices tells
// them, in a table. A plain HTTP/1.1 GET on a socket, each step bounded in time.
#include <json/json.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "commands.h"
#include "status_table.h"
#include "web_server.h"

namespace {

constexpr int kStepMillis = 3000;            // connecting, and each read
constexpr std::size_t kMaxAnswer = 4 << 20;  // bytes of an answer at most

// The 3 s run anew for each call, so they bound one wait and not the whole exchange. poll also
// returns 1 when the socket has an error or was hung up, so true means only that the next call
// will not block.
bool WaitFor(int fd, short events, std::string& error) {
  pollfd p{fd, events, 0};
  const int n = poll(&p, 1, kStepMillis);
  if (n == 1) return true;
  error = n == 0 ? "no answer within 3 s" : std::strerror(errno);
  return false;
}

// The body of GET `path` at `address`; false and `error` naming why not.
bool HttpGet(const ListenAddress& address, const std::string& path, std::string& body,
             std::string& error) {
  // Non-blocking, so that connect returns at once and the waiting is done in WaitFor, where it has
  // a limit.
  const int fd = socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Closes the socket on every return below, the early error returns included.
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
      return false;
    }
    if (!WaitFor(fd, POLLOUT, error)) return false;
    // A socket turns writable when connecting has failed as well as when it has succeeded; only
    // SO_ERROR tells the two apart.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      error = std::strerror(so_error);
      return false;
    }
  }
  // "Connection: close" matters to the read loop: it takes the end of the stream as the end of the
  // answer and looks at no Content-Length.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address.host +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the host into an error here; without it SIGPIPE
  // would end the process. A partly sent request counts as failed and is not continued.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    error = "the request could not be sent";
    return false;
  }
  std::string answer;
  char buffer[8192];
  for (;;) {
    if (!WaitFor(fd, POLLIN, error)) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxAnswer) {
      error = "the answer is longer than 4 MiB";
      return false;
    }
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    error =
        "the answer is not HTTP; if the console is served over HTTPS (cert_file, key_file), "
        "status cannot read it: it reads plain HTTP only";
    return false;
  }
  // "HTTP/1.1 " is 9 characters, so the status code is at 9 to 11. From "HTTP/1.1 404 Not Found"
  // the message takes everything from 9 to the line's end: "404 Not Found".
  if (answer.compare(9, 3, "200") != 0) {
    error = "the host answered " + answer.substr(9, answer.find("\r\n") - 9);
    return false;
  }
  body = answer.substr(head_end + 4);
  return true;
}

}  // namespace

// The exit code tells a script what happened: kExitUsage for an address that does not parse,
// kExitFailure when no readable answer came, and kExitNotAnswered when the table was printed but
// some device in it is not answering.
int RunStatus(const HostOptions& o, const Reporter& report) {
  const std::string listen = o.http_listen.empty() ? "127.0.0.1:8080" : o.http_listen;
  ListenAddress address;
  std::string error;
  if (!ParseListenAddress(listen, address, error)) {
    if (listen.rfind("https://", 0) == 0 || listen.rfind("http://", 0) == 0) {
      error += "; give --http ADDRESS:PORT without a scheme (status reads plain HTTP only)";
    }
    report("status: " + error);
    return kExitUsage;
  }
  std::string body;
  if (!HttpGet(address, "/api/devices", body, error)) {
    report("status: no host answers at http://" + listen + "/api/devices: " + error +
           " (is it running with --http or a site file's \"http\"?)");
    return kExitFailure;
  }
  StatusTable table;
  if (!ReadStatusTable(body, table, error)) {
    report("status: the host's answer cannot be read: " + error);
    return kExitFailure;
  }
  std::fputs(table.text.c_str(), stdout);
  std::fflush(stdout);
  return table.all_answering ? kExitOk : kExitNotAnswered;
}
