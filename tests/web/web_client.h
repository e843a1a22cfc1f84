// A small HTTP client for the web console's tests: whole requests written as text, the
// answer's status, head and body read back, on 127.0.0.1 only.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <string>

// A connected socket to 127.0.0.1:`port`; -1 when refused.
int Connect(int port);

// Reads what arrives until `done` says enough, the peer closes or `limit` passes.
std::string ReadUntil(int fd, std::chrono::milliseconds limit,
                      const std::function<bool(const std::string&)>& done);

struct Answer {
  int status = 0;
  std::string head, body;
  /// The value of the head's first `name:` line ("" when none).
  std::string HeaderValue(const std::string& name) const;
};

/// Sends `request` as it stands and reads the whole answer (the request should say
/// "Connection: close").
Answer Request(int port, const std::string& request);
Answer Get(int port, const std::string& path);
/// A GET with these extra header lines (each ending in "\r\n").
Answer Get(int port, const std::string& path, const std::string& headers);
/// A POST of `body` with these extra header lines (each ending in "\r\n").
Answer Post(int port, const std::string& path, const std::string& body,
            const std::string& headers = "");

// The port in "serving the web console on http://HOST:PORT/" (HOST as written), or 0.
int ServedPort(const std::string& errors, const std::string& host);

Json::Value Parse(const std::string& text);
