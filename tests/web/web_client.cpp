/*
 * Sends blocking HTTP requests to a server on the loopback address and picks ports, headers and
 * JSON out of text. Get and Post build a request and hand it to Request, which opens a connection
 * for that one exchange, reads until the server closes it and splits the reply into status, head
 * and body. They ask for Connection: close because the close is what ends the reading. The calls
 * block, so the server must run on another thread or in another process.
 */
#include "web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns -1 if nothing accepts the connection; otherwise the caller owns the descriptor and must
// close it.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The limit covers the whole read, not each wait: the time left is worked out anew before every
// poll. What has arrived is returned also on a timeout, a close or an error, so the caller must
// check whether it is complete.
std::string ReadUntil(int fd, std::chrono::milliseconds limit,
                      const std::function<bool(const std::string&)>& done) {
  std::string got;
  const auto end = Clock::now() + limit;
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

Answer Request(int port, const std::string& request) {
  Answer a;
  const int fd = Connect(port);
  if (fd < 0) return a;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The predicate is never true, so a server that keeps the connection open costs the full 10 s.
  const std::string got = ReadUntil(fd, 10s, [](const std::string&) { return false; });
  close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at offsets 9 to 11.
  if (got.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.head = got.substr(0, end);
  a.body = got.substr(end + 4);
  return a;
}

Answer Get(int port, const std::string& path) {
  return Request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

int ServedPort(const std::string& errors, const std::string& host) {
  const std::string lead = "serving the web console on http://" + host + ":";
  const std::size_t at = errors.find(lead);
  if (at == std::string::npos) return 0;
  int port = 0;
  for (std::size_t i = at + lead.size(); i < errors.size() && std::isdigit(errors[i]); ++i) {
    port = port * 10 + (errors[i] - '0');
  }
  return port;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

std::string Answer::HeaderValue(const std::string& name) const {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    // The colon is compared too, so a longer name with the same beginning does not match. The
    // search starts behind the first line break, which passes over the status line.
    if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) != 0) continue;
    std::size_t start = at + name.size() + 1;
    while (start < head.size() && head[start] == ' ') ++start;
    const std::size_t end = head.find("\r\n", start);
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return "";
}

// Each line in headers must bring its own \r\n, as only the closing blank line is added after
// them.
Answer Get(int port, const std::string& path, const std::string& headers) {
  return Request(
      port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
}

Answer Post(int port, const std::string& path, const std::string& body,
            const std::string& headers) {
  return Request(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}
