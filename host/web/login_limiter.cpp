/*
 * Slows down password guessing with a small table of addresses searched from end to end. WaitFor
 * only reads it, so a caller asks it before checking a password and then reports the result
 * through Failed or Succeeded. Failed does the counting and sets the blocks.
 */
#include "login_limiter.h"

#include <algorithm>

LoginLimiter::LoginLimiter(LoginLimits limits) : limits_(limits) {
  limits_.failures = std::max(limits_.failures, 1);
  // At least one place is needed: EntryFor evicts from a full table and would otherwise search an
  // empty one.
  limits_.max_addresses = std::max<std::size_t>(limits_.max_addresses, 1);
}

std::int64_t LoginLimiter::WaitFor(const std::string& address, std::int64_t now) const {
  for (const Entry& e : entries_) {
    if (e.address == address) return e.blocked_until > now ? e.blocked_until - now : 0;
  }
  return 0;
}

std::int64_t LoginLimiter::BlockLength(int blocks) const {
  // With the defaults, 0 earlier blocks give 60 s, 1 gives 120 s, and 6 give 3840 s, cut to 3600.
  std::int64_t length = limits_.first_block_s;
  // Doubling stops at the cap, so it never overflows.
  for (int i = 0; i < blocks && length < limits_.max_block_s; ++i) length *= 2;
  return std::min(length, limits_.max_block_s);
}

// The reference holds only until the table next changes.
LoginLimiter::Entry& LoginLimiter::EntryFor(const std::string& address, std::int64_t now) {
  for (Entry& e : entries_) {
    if (e.address == address) return e;
  }
  if (entries_.size() >= limits_.max_addresses) {
    // An address being refused is kept over one that is not, then the oldest goes.
    const auto evicted =
        std::min_element(entries_.begin(), entries_.end(), [now](const Entry& a, const Entry& b) {
          const bool a_blocked = a.blocked_until > now;
          const bool b_blocked = b.blocked_until > now;
          if (a_blocked != b_blocked) return !a_blocked;
          return a.last_failure < b.last_failure;
        });
    entries_.erase(evicted);
  }
  Entry e;
  e.address = address;
  e.window_start = now;
  entries_.push_back(e);
  return entries_.back();
}

void LoginLimiter::Failed(const std::string& address, std::int64_t now) {
  Entry& e = EntryFor(address, now);
  // The window is fixed, not sliding: it starts at the first failure and a failure 60 s later
  // opens a new one.
  if (now - e.window_start >= limits_.window_s) {
    e.window_start = now;
    e.failures = 0;
  }
  e.last_failure = now;
  if (++e.failures < limits_.failures) return;
  e.blocked_until = now + BlockLength(e.blocks);
  if (e.blocks < 62) ++e.blocks;
  // The count starts over but the number of blocks stays, so the next block needs a full set of
  // failures and lasts longer.
  e.failures = 0;
  e.window_start = now;
}

void LoginLimiter::Succeeded(const std::string& address) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.address == address; }),
                 entries_.end());
}
