// What the fuzz targets share: a reader over the fuzzer's bytes, the driver with
// its state opened up, and a port and a controller that check everything the
// driver hands them. A broken expectation stops the process at once through
// FUZZ_CHECK, so libFuzzer records the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "driver_internals.h"
#include "qrx_controller.h"
#include "qrx_port.h"

namespace fuzz {

/// Prints what failed and where, then traps; never returns.
[[noreturn]] void Fail(const char* what, const char* file, int line);

#define FUZZ_CHECK(condition)                                       \
  do {                                                              \
    if (!(condition)) ::fuzz::Fail(#condition, __FILE__, __LINE__); \
  } while (false)

/// Drops the driver's trace (standard output) unformatted, once per process; what is
/// written to descriptor 1 itself goes to /dev/null.
void SilenceStdout();

/// Reads the fuzzer's bytes front to back; past the end every read gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return size_ == 0; }
  std::size_t Remaining() const { return size_; }
  std::uint8_t U8();
  /// Big-endian, as the seed files spell numbers.
  std::uint16_t U16();
  std::uint32_t U32();
  /// Up to `want` bytes: sets `out` to them and returns how many there are.
  std::size_t Take(std::size_t want, const std::uint8_t*& out);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

/// A heap block of exactly `size` bytes (never a null pointer, also for size 0),
/// so that AddressSanitizer reports a read or write just past its end.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::size_t size);
  ~ExactBuffer();
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;

  unsigned char* data() { return data_; }
  std::size_t size() const { return size_; }
  /// Copies `len` bytes of `from` to the front and fills the rest with `fill`.
  void Fill(const std::uint8_t* from, std::size_t len, unsigned char fill);
  /// Makes bytes [from, size) unreadable to the process until the buffer is freed.
  void PoisonFrom(std::size_t from);

 private:
  unsigned char* data_;
  std::size_t size_;
  std::size_t poisoned_from_;
};

/// The driver with its state visible. Counts the Reset calls made outside round
/// completion, which is the only place the driver resets itself and still goes on.
class Probe : public DriverInternals {
 public:
  void Reset() override;
  void RoundDone() override;

  const unsigned char* Record() const { return RecordBytes(); }

  int resets = 0;             ///< Reset calls outside RoundDone
  int round_done_resets = 0;  ///< Reset calls made by RoundDone
  int rounds_done = 0;

 private:
  bool in_round_done_ = false;
};

/// Size of the record the driver publishes, and its identifier.
inline constexpr unsigned int kRecordSize = 187;
inline constexpr int kRecordId = 5112;

/// A port that accepts only the frames this device may send: the poll frame
/// (05 A), the read request of the block of the current step and the write
/// request of the current write step, each well formed under a right checksum.
class CheckingPort : public QRXPort {
 public:
  explicit CheckingPort(const Probe& device) : device_(device) {}

  bool Open() override;
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool Write(const unsigned char* data, unsigned int len) override;
  void DiscardInput() override {}

  bool opens_fail = false;
  bool writes_fail = false;
  /// When set, any frame but the poll frame is refused.
  bool only_poll_frames = false;

  int polls = 0;
  int read_requests = 0;
  int write_requests = 0;
  /// The fields of the last request, decoded: area, then the rest as the frame has them.
  unsigned char last_fields[6] = {};

 private:
  void CheckRequest(const unsigned char* frame, unsigned int len, unsigned char letter,
                    unsigned int field_count);

  const Probe& device_;
  bool open_ = true;
};

/// A controller that accepts only 187-byte records under identifier 5112 and
/// checks that the history copy of each round is the record just published.
class CheckingController : public QRXController {
 public:
  bool PublishRecord(QRXVDevice& device, int record_id, const unsigned char* bytes,
                     unsigned int len, bool flag) override;
  bool StoreHistory(QRXVDevice& device, const unsigned char* bytes, unsigned int len) override;

  int published = 0;
  int stored = 0;
  unsigned char last_record[kRecordSize] = {};
};

/// The value of one hexadecimal digit as the device writes them, or -1.
int UpperHexValue(unsigned char c);

}  // namespace fuzz
