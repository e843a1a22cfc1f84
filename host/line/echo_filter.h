// Takes the echo of our own frames out of what a line hands back (2-wire adapters hand
// back every byte the port sends). Pure: bytes in, bytes out, no descriptor.
//
// After Expect(frame), the bytes read that match the frame so far are held back: when the
// whole frame has come back they are dropped, and what follows is handed on; at the first
// byte that differs they were not the echo after all (a device that begins its answer as
// the request began, on a line without echo) and are handed on with the rest, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class EchoFilter {
 public:
  /// Stops awaiting an earlier echo (what came back of it is dropped) and awaits nothing.
  void Forget();
  /// Forget(), and drops the bytes judged not to be echo that were not handed on yet.
  void Clear();
  /// Adds `len` bytes just sent to the echo awaited.
  void Expect(const unsigned char* data, std::size_t len);

  /// Takes the awaited echo out of `count` fresh bytes in `buf` (which holds `cap`) and
  /// returns how many bytes `buf` now holds to hand on (0: all held back or dropped).
  std::size_t Filter(unsigned char* buf, std::size_t count, std::size_t cap);
  /// True when bytes judged not to be echo wait to be handed on (see HandOut).
  bool HasBytesToHand() const { return handed_ < to_hand_.size(); }
  /// Hands on up to `cap` of the bytes judged not to be echo; returns how many.
  std::size_t HandOut(unsigned char* buf, std::size_t cap);

  /// Echo bytes awaited that have not come back yet.
  std::size_t Pending() const { return echo_.size() - matched_; }
  /// Bytes dropped as echo so far.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  std::vector<unsigned char> echo_;     // what was sent, while its echo is awaited
  std::size_t matched_ = 0;             // how much of echo_ came back (held back until judged)
  std::vector<unsigned char> to_hand_;  // bytes judged not to be echo, not handed on yet
  std::size_t handed_ = 0;              // how much of to_hand_ was handed on
  std::uint64_t dropped_ = 0;
};
