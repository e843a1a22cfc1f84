// The operations of fuzz_process, as their first byte; fuzz_make_seeds writes them.
#pragma once

#include <cstdint>

namespace fuzz {
namespace ops {

enum Op : std::uint8_t {
  kFeed = 0,          // length byte (255: a 16-bit length follows), then that many bytes
  kFeedFill = 1,      // 16-bit length, fill byte: that many copies of the byte
  kFeedNull = 2,      // 16-bit length: process(nullptr, length)
  kRefresh = 3,       // RefreshStatus()
  kHandshake = 4,     // byte v: v bit 0 set: three bytes follow; else 16 A 06
  kDataReply = 5,     // a data reply built for the current step, see OpDataReply
  kWriteAnswer = 6,   // one byte fed as the answer
  kControl = 7,       // selector byte (modulo 4: 310, 320, a 32-bit code follows, the
                      // selector itself), text length byte, text: DeviceIoControl
  kKnownControl = 8,  // signal byte (modulo 4), value byte: one of the four requests
  kLoadCache = 9,     // mode byte (bit 7: a negative length from the next byte; else
                      // bit 0: 187 bytes, else a 16-bit length; bit 1: as a string),
                      // then the bytes: LoadFromCache
  kRound = 10,        // pattern byte, ETX byte: a whole round with good answers
  kOpCount = 11,
};

}  // namespace ops
}  // namespace fuzz
