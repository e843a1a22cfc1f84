/*
 * Supplies the fuzz targets with input bytes and heap buffers, and stands in for the driver's
 * surroundings with a port and a controller that check what the driver hands them at the moment of
 * the call. Probe counts resets and finished rounds before passing on to the driver's own code.
 * The port and the controller keep counts too, so a target can compare them before and after a
 * call. A broken check ends in Fail, which stops the process.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "block_table.h"

namespace fuzz {

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  __builtin_trap();
}

void SilenceStdout() {
  // The static initializer runs once, so later calls do nothing. Redirecting the descriptor also
  // silences code that writes to it without going through the stream.
  static const bool done = [] {
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    FUZZ_CHECK(null_fd >= 0);
    FUZZ_CHECK(::dup2(null_fd, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(null_fd);
    // The driver traces with printf on `stdout`. A stream opened for reading takes no
    // output: printf returns at its first check, before formatting anything, which was
    // a third of the receive target's time. (glibc's `stdout` is a plain variable.)
    FILE* sink = std::fopen("/dev/null", "r");
    FUZZ_CHECK(sink != nullptr);
    stdout = sink;
    return true;
  }();
  (void)done;
}

// An exhausted input reads as zeros, so callers need no length check but cannot tell such a zero
// from a real one.
std::uint8_t Input::U8() {
  if (size_ == 0) return 0;
  --size_;
  return *data_++;
}

std::uint16_t Input::U16() {
  // The high byte is read in its own statement because the operands of | have no fixed order of
  // evaluation. Bytes 0x12 0x34 give 0x1234; a lone 0x12 gives 0x1200.
  const unsigned int high = U8();
  return static_cast<std::uint16_t>((high << 8) | U8());
}

std::uint32_t Input::U32() {
  const std::uint32_t high = U16();
  return (high << 16) | U16();
}

// Hands out a pointer into the input itself, not a copy. Near the end the run is shorter than
// asked, so callers must go by the returned count.
std::size_t Input::Take(std::size_t want, const std::uint8_t*& out) {
  const std::size_t n = want < size_ ? want : size_;
  out = data_;
  data_ += n;
  size_ -= n;
  return n;
}

ExactBuffer::ExactBuffer(std::size_t size)
    : data_(new unsigned char[size]), size_(size), poisoned_from_(size) {}

ExactBuffer::~ExactBuffer() {
  ASAN_UNPOISON_MEMORY_REGION(data_ + poisoned_from_, size_ - poisoned_from_);
  delete[] data_;
}

// Writes the whole buffer, so it has to run before PoisonFrom. `from` may be null when `len` is 0,
// since the copy is then skipped.
void ExactBuffer::Fill(const std::uint8_t* from, std::size_t len, unsigned char fill) {
  const std::size_t n = len < size_ ? len : size_;
  if (n > 0) std::memcpy(data_, from, n);
  if (size_ > n) std::memset(data_ + n, fill, size_ - n);
}

// The poisoned tail only grows: a start at or behind the current one is ignored.
void ExactBuffer::PoisonFrom(std::size_t from) {
  if (from >= poisoned_from_) return;
  poisoned_from_ = from;
  ASAN_POISON_MEMORY_REGION(data_ + from, size_ - from);
}

// Resets made while a round completes are counted apart, so `resets` rises only when an exchange
// is reset outside that completion.
void Probe::Reset() {
  if (in_round_done_) {
    ++round_done_resets;
  } else {
    ++resets;
  }
  Mirvane_tq8031::Reset();
}

void Probe::RoundDone() {
  // Nested completion would make the counts meaningless; the driver never does it.
  FUZZ_CHECK(!in_round_done_);
  in_round_done_ = true;
  ++rounds_done;
  Mirvane_tq8031::RoundDone();
  in_round_done_ = false;
}

// Lowercase digits give -1 as well, which makes CheckRequest insist on uppercase pairs.
int UpperHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool CheckingPort::Open() {
  open_ = !opens_fail;
  return open_;
}

namespace {

struct ExpectedWrite {
  int step;
  int area;
  int reg;
  bool control_value;  ///< true: the value byte of the control request
  unsigned char constant;
};

// The registers each write step changes, as the device's register map gives them.
constexpr ExpectedWrite kExpectedWrites[] = {
    {100, 16, 0, false, 1},
    {102, 16, 0, false, 0},
    {106, 5, 2, true, 0},
    {110, 5, 5, true, 0},
};

}  // namespace

void CheckingPort::CheckRequest(const unsigned char* frame, unsigned int len, unsigned char letter,
                                unsigned int field_count) {
  // Four leading bytes, the field pairs with one checksum pair, and the closing 0x03: five fields
  // make 4 + 12 + 1 = 17.
  FUZZ_CHECK(len == 4 + 2 * (field_count + 1) + 1);
  FUZZ_CHECK(frame[0] == 0x01);
  FUZZ_CHECK(frame[1] == device_.poll_frame_[1]);
  FUZZ_CHECK(frame[2] == 0x02);
  FUZZ_CHECK(frame[3] == letter);
  FUZZ_CHECK(frame[len - 1] == 0x03);
  unsigned int sum = frame[1] + frame[2] + frame[3];
  // The loop includes the checksum pair, so a right frame sums to zero in its low byte: 0x1F0
  // before a checksum of 0x10 gives 0x200.
  for (unsigned int i = 0; i <= field_count; ++i) {
    const int high = UpperHexValue(frame[4 + 2 * i]);
    const int low = UpperHexValue(frame[5 + 2 * i]);
    FUZZ_CHECK(high >= 0 && low >= 0);
    const unsigned int value = static_cast<unsigned int>(high * 16 + low);
    if (i < sizeof(last_fields)) last_fields[i] = static_cast<unsigned char>(value);
    sum += value;
  }
  FUZZ_CHECK((sum & 0xFFu) == 0);
}

bool CheckingPort::Write(const unsigned char* data, unsigned int len) {
  FUZZ_CHECK(data != nullptr);
  FUZZ_CHECK(open_);
  const unsigned char address_char = tq8031::AddressChar(device_.Address());
  FUZZ_CHECK(device_.poll_frame_[0] == 0x05 && device_.poll_frame_[1] == address_char);
  if (len == 2) {
    FUZZ_CHECK(data[0] == 0x05 && data[1] == address_char);
    ++polls;
  } else if (len == tq8031::kReadRequestSize) {
    FUZZ_CHECK(!only_poll_frames);
    CheckRequest(data, len, 0x4A, 5);
    // The step is read during the write, so the driver must already be at the step whose block it
    // requests.
    const tq8031::Block* block = tq8031::FindBlock(device_.Step());
    FUZZ_CHECK(block != nullptr);
    FUZZ_CHECK(last_fields[0] == block->area);
    FUZZ_CHECK(last_fields[1] * 256 + last_fields[2] == block->start);
    FUZZ_CHECK(last_fields[3] * 256 + last_fields[4] == block->count);
    ++read_requests;
  } else if (len == tq8031::kWriteRequestSize) {
    FUZZ_CHECK(!only_poll_frames);
    CheckRequest(data, len, 0x49, 4);
    const ExpectedWrite* expected = nullptr;
    for (const ExpectedWrite& w : kExpectedWrites) {
      if (w.step == device_.Step()) expected = &w;
    }
    FUZZ_CHECK(expected != nullptr);
    FUZZ_CHECK(last_fields[0] == expected->area);
    FUZZ_CHECK(last_fields[1] * 256 + last_fields[2] == expected->reg);
    const unsigned char value = expected->control_value
                                    ? static_cast<unsigned char>(device_.write_value_)
                                    : expected->constant;
    FUZZ_CHECK(last_fields[3] == value);
    ++write_requests;
  } else {
    Fail("a frame of a length the device never sends", __FILE__, __LINE__);
  }
  // A failing write has still been checked and counted by this point.
  return !writes_fail;
}

bool CheckingController::PublishRecord(QRXVDevice& /*device*/, int record_id,
                                       const unsigned char* bytes, unsigned int len, bool flag) {
  FUZZ_CHECK(record_id == kRecordId);
  FUZZ_CHECK(len == kRecordSize);
  FUZZ_CHECK(bytes != nullptr);
  FUZZ_CHECK(!flag);
  // Publishing and storing alternate: each round stores the record it published.
  FUZZ_CHECK(stored == published);
  std::memcpy(last_record, bytes, kRecordSize);
  ++published;
  return true;
}

// Must follow PublishRecord with the same bytes, so the record may not change between the two
// calls.
bool CheckingController::StoreHistory(QRXVDevice& /*device*/, const unsigned char* bytes,
                                      unsigned int len) {
  FUZZ_CHECK(len == kRecordSize);
  FUZZ_CHECK(bytes != nullptr);
  FUZZ_CHECK(stored + 1 == published);
  FUZZ_CHECK(std::memcmp(bytes, last_record, kRecordSize) == 0);
  ++stored;
  return true;
}

}  // namespace fuzz
