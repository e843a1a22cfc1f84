// The web console's HTTP server: libmicrohttpd driven from the host's own event loop.
//
// The daemon runs without a thread of its own (MHD_USE_EPOLL): its epoll descriptor is
// watched by our loop, MHD_run is called when it turns readable and at the daemon's own
// timeout. Every answer is therefore built on the loop's thread, from the board and the
// loop's counters as they stand, with no lock; and nothing it does blocks the poll loop,
// since sockets are non-blocking and files are read once, at start.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_board.h"
#include "event_loop.h"
#include "register_map.h"

class HistoryStore;

/// An address to listen on, "127.0.0.1:8080" or "[::1]:8080".
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  bool loopback = false;
  bool ipv6 = false;
};

/// Reads "HOST:PORT" (IPv6 in brackets); false and `error` naming what is wrong.
bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error);

/// Who may log in, and how the console is served.
struct WebAccess {
  std::string users_file;  ///< the users file's path; "": nobody can log in
  std::string cert_file;   ///< TLS: the certificate chain (PEM) ...
  std::string key_file;    ///< ... and its private key; both or neither
};

/// Whether the address may be listened on without a users file (only loopback may).
bool CheckListenAllowed(const ListenAddress& address, const std::string& users_file,
                        std::string& error);

struct WebLimits {
  unsigned connections = 64;           ///< at once
  unsigned connection_timeout_s = 30;  ///< idle time before a connection is closed
  std::size_t body_bytes = 4096;       ///< a POST body
  std::size_t url_bytes = 2048;        ///< the request's path and query
  std::size_t streams = 32;            ///< event streams at once
  std::size_t stream_queue = 256;      ///< events waiting for a slow reader before it is dropped
  std::size_t static_bytes = 16 * 1024 * 1024;  ///< all files of the web root together
};

/// One request of the audit trail, as stored: `result` and `reason` absent when the
/// column is null.
struct AuditLine {
  std::string received;
  std::string origin;  ///< where it came from (a topic, the local socket, the console's user)
  std::string text;    ///< the request as received, its bytes as stored
  std::string outcome;
  std::optional<std::int64_t> result;
  std::optional<std::string> reason;
};

/// A control by name from the console, as the server read it.
struct WebControlRequest {
  std::size_t device = 0;  ///< its place on the board
  std::string user;        ///< the session's user
  std::string address;     ///< the peer's address, "127.0.0.1"
  std::string text;        ///< the body as received
  std::string name;
  double value = 0;  ///< finite, in the entry's engineering units
};
/// How a control from the console ended: refused before any line had it (`status` not
/// 200, `error` saying why), or with the device's outcome as the loop names it.
struct WebControlEnd {
  unsigned status = 200;
  std::string error;
  std::string outcome;  ///< "acknowledged", "refused", "not answered", ...
  int result = -1;
  int byte = 0;  ///< the register's byte the control wrote
  std::string text;
};
using WebControlDone = std::function<void(const WebControlEnd&)>;

/// What the app knows and hands the server as data or callbacks.
struct WebSources {
  std::string version;
  std::function<std::string()> metrics;       ///< the Prometheus text; unset: 404
  std::function<std::string()> uplink_json;   ///< the "uplink" member's JSON; unset: null
  std::function<std::string()> history_json;  ///< the "history" member's JSON; unset: null
  /// The device's turnaround quantiles in ms (median, p99); false when none yet.
  std::function<bool(std::size_t device, double& median, double& p99)> turnaround;
  /// The device's "values", "record" and "registers" members (RecordMembersJson); unset:
  /// its record without a map or layout.
  std::function<std::string(std::size_t device)> record_members;
  /// The device's writable entries as the "controls" array's JSON text; unset: [].
  std::function<std::string(std::size_t device)> controls_json;

  // The history and the audit, read on the server's worker thread (never the loop's).
  /// The history database the records and the audit are read from; empty: none kept.
  std::string history_path;
  /// The newest `limit` requests of the audit trail for `device`, newest first, read on
  /// `history` (a read-only connection of the worker's). False and `error` when they
  /// cannot be read; a history without an audit trail yet has none. Unset: none.
  std::function<bool(HistoryStore& history, const std::string& device, std::size_t limit,
                     std::vector<AuditLine>& lines, std::string& error)>
      audit;

  /// Runs a control from the console, on the loop's thread; `done` gets its end on it,
  /// at once when it is refused, else when the device's line ends it. Unset: none runs.
  std::function<void(const WebControlRequest& request, WebControlDone done)> control;
};

class WebServer {
 public:
  WebServer(EventLoop& loop, DeviceBoard& board, WebSources sources, WebLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Loads the web root's files and the users file, and listens; false and `error`
  /// naming why not.
  bool Start(const ListenAddress& address, const std::string& root, const WebAccess& access,
             std::string& error);
  void Stop();
  /// The port listened on (the one the kernel chose when asked for 0).
  std::uint16_t Port() const { return port_; }

  /// Tells the event streams that device `index` changed (sent at most once a second).
  void NoteDeviceChanged(std::size_t index);
  /// Tells the event streams of a record (`values_json`: an object's JSON text or "null").
  void NoteRecord(const std::string& device, double time, const std::string& values_json);
  std::size_t StreamCount() const;
  /// The register map device `index`'s stored records are read by (null: none), for the
  /// records route. On the loop's thread, before Start.
  void SetRecordMap(std::size_t index, std::shared_ptr<const regmap::RegisterMap> map);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};
