// Failed logins counted per address: after `failures` failures within `window_s` an
// address is refused logins (429) for `first_block_s`, twice as long each time it is
// refused again, up to `max_block_s`. A success resets the address. At most
// `max_addresses` are kept; beyond, the address least recently failed goes (one not
// being refused first). Knows no clock: callers hand in the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LoginLimits {
  int failures = 5;
  std::int64_t window_s = 60;
  std::int64_t first_block_s = 60;
  std::int64_t max_block_s = 60 * 60;
  std::size_t max_addresses = 1024;
};

class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimits limits = {});

  /// Zero when `address` may try a login at `now`; otherwise the seconds until it may
  /// (for Retry-After).
  std::int64_t WaitFor(const std::string& address, std::int64_t now) const;
  void Failed(const std::string& address, std::int64_t now);
  void Succeeded(const std::string& address);
  std::size_t Tracked() const { return entries_.size(); }

 private:
  struct Entry {
    std::string address;
    int failures = 0;
    std::int64_t window_start = 0;
    std::int64_t last_failure = 0;
    std::int64_t blocked_until = 0;
    int blocks = 0;  ///< how often it has been refused since its last success
  };
  Entry& EntryFor(const std::string& address, std::int64_t now);
  std::int64_t BlockLength(int blocks) const;

  LoginLimits limits_;
  std::vector<Entry> entries_;
};
