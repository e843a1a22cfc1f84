#include "echo_filter.h"

#include <algorithm>
#include <cstring>

void EchoFilter::Forget() {
  dropped_ += matched_;
  echo_.clear();
  matched_ = 0;
}

void EchoFilter::Clear() {
  Forget();
  to_hand_.clear();
  handed_ = 0;
}

void EchoFilter::Expect(const unsigned char* data, std::size_t len) {
  echo_.insert(echo_.end(), data, data + len);
}

std::size_t EchoFilter::Filter(unsigned char* buf, std::size_t count, std::size_t cap) {
  if (echo_.empty()) return count;
  const std::size_t held_before = matched_;
  std::size_t taken = 0;
  while (taken < count && matched_ < echo_.size() && buf[taken] == echo_[matched_]) {
    ++taken;
    ++matched_;
  }
  if (matched_ == echo_.size()) {
    Forget();  // the whole echo came back: drop it
    std::memmove(buf, buf + taken, count - taken);
    return count - taken;
  }
  if (taken == count) return 0;  // all echo so far: held back until judged
  // A byte differs: the held bytes were no echo. They come first, then all of `buf`
  // (whose first `taken` bytes continue them), which may be more than `buf` holds.
  if (held_before > 0) {
    to_hand_.insert(to_hand_.end(), echo_.begin(),
                    echo_.begin() + static_cast<std::ptrdiff_t>(held_before));
    to_hand_.insert(to_hand_.end(), buf, buf + count);
  }
  echo_.clear();
  matched_ = 0;
  return held_before > 0 ? HandOut(buf, cap) : count;
}

std::size_t EchoFilter::HandOut(unsigned char* buf, std::size_t cap) {
  const std::size_t n = std::min(cap, to_hand_.size() - handed_);
  std::memcpy(buf, to_hand_.data() + handed_, n);
  handed_ += n;
  if (handed_ == to_hand_.size()) {
    to_hand_.clear();
    handed_ = 0;
  }
  return n;
}
