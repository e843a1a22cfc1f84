/*
 * Serves loopback TCP connections from one background thread that polls every socket and
 * misbehaves as the chosen kind says. Start makes the stop event and the listener and learns the
 * port before it launches the thread, so the port is valid once it returns true. Serve alone owns
 * the list of clients; the atomic connection count is what other threads read meanwhile. The
 * destructor signals the event, joins the thread and only then closes the descriptors the thread
 * was polling.
 */
#include "fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A mail server's greeting: read as MQTT, its first byte is a PUBLISH and its second a
// length longer than the greeting, so a client that takes it for MQTT waits for the rest.
constexpr char kGarbage[] = "220 mail.example.com ESMTP ready\r\n";
// CONNACK: no session present, connection accepted.
constexpr unsigned char kConnack[] = {0x20, 0x02, 0x00, 0x00};
// A connection beyond this many open ones is still accepted and counted, then closed at once.
constexpr std::size_t kMaxClients = 64;

struct Client {
  int fd = -1;
  bool answered = false;
};

void SendAll(int fd, const void* data, std::size_t len) {
  // MSG_NOSIGNAL keeps a peer that hung up from killing the process with SIGPIPE, and MSG_DONTWAIT
  // keeps the one serving thread from blocking. The result is dropped because a broken connection
  // shows up in the next poll.
  [[maybe_unused]] const ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

bool ParseFakeBrokerKind(const std::string& name, FakeBrokerKind& kind) {
  if (name == "silent") {
    kind = FakeBrokerKind::kSilent;
  } else if (name == "stalled") {
    kind = FakeBrokerKind::kStalled;
  } else if (name == "garbage") {
    kind = FakeBrokerKind::kGarbage;
  } else if (name == "quiet-after-login") {
    kind = FakeBrokerKind::kQuietAfterLogin;
  } else if (name == "closing") {
    kind = FakeBrokerKind::kClosing;
  } else {
    return false;
  }
  return true;
}

FakeBroker::~FakeBroker() {
  // Without a successful Start there is no thread to join, but descriptors it did open are still
  // closed below.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listener_ >= 0) close(listener_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

bool FakeBroker::Start(std::string& error) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stop_fd_ < 0 || listener_ < 0) {
    error = std::string("fake broker: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname reads it back
  // into the same structure.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    error = std::string("fake broker: cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

bool FakeBroker::WaitForConnections(int n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (connections_.load() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeBroker::Serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{stop_fd_, POLLIN, 0}, {listener_, POLLIN, 0}});
    // A silent broker reads nothing: it only notices the client going away.
    const short wanted = kind_ == FakeBrokerKind::kSilent ? POLLRDHUP : POLLIN;
    for (const Client& c : clients) fds.push_back({c.fd, wanted, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // Walking backwards lets erase shift only clients already handled, so clients[i] stays paired
    // with fds[i + 2].
    for (std::size_t i = clients.size(); i-- > 0;) {
      const short got = fds[i + 2].revents;
      if (got == 0) continue;
      Client& c = clients[i];
      // Readable data goes first: a hang-up with bytes pending is noticed later, when recv returns
      // 0.
      bool gone = (got & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && (got & POLLIN) == 0;
      if (!gone && (got & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        if (!gone && n > 0) {
          if (kind_ == FakeBrokerKind::kQuietAfterLogin && !c.answered) {
            SendAll(c.fd, kConnack, sizeof kConnack);
          }
          // Set at the first read, so a later ping gets no second CONNACK.
          c.answered = true;
          gone = kind_ == FakeBrokerKind::kClosing;
        }
      }
      if (gone) {
        close(c.fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      if (clients.size() >= kMaxClients) {
        close(fd);
        continue;
      }
      // The size less one leaves out the terminating zero.
      if (kind_ == FakeBrokerKind::kGarbage) SendAll(fd, kGarbage, sizeof kGarbage - 1);
      clients.push_back({fd, false});
    }
  }
  for (const Client& c : clients) close(c.fd);
}
