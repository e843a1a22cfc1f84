// Drives one driver object through a sequence of operations read from the input
// and checks the driver's invariants after every call.
//
// Input: a flags byte, an address byte, then operations until the input ends.
// Flags: bit 0 rewrites the checksum pair of every data reply this target builds
// so that it is right; bit 1 makes every port write fail; bit 2 leaves the port
// closed with every open failing. Each operation starts with a byte whose value
// modulo kOpCount selects it; its arguments follow (see the Op enumerators).

#include <json/value.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "block_table.h"
#include "fuzz_support.h"
#include "process_ops.h"

namespace {

using fuzz::ExactBuffer;
using fuzz::Input;
using namespace fuzz::ops;

constexpr unsigned int kMaxOps = 512;
// Whole rounds an input runs; later round operations only take their bytes. A round is
// thirty good exchanges: a third one goes through the code the first two went through,
// with the same checks, and an input of rounds alone would take milliseconds a run.
constexpr unsigned int kMaxRounds = 2;
constexpr unsigned int kMaxFeed = 5000;
constexpr unsigned int kMaxReplyData = 32;
constexpr unsigned int kDataId = 7;

// Bits of the control byte of kDataReply. After it come, in this order: five
// header bytes (kReplyOwnHeader), a data length byte (kReplyOwnCount), the data
// bytes, the checksum byte (only when the flags byte leaves checksums as built),
// position and mask bytes (kReplyCorrupt), the split position byte (kReplySplit).
constexpr unsigned int kReplyEtx = 1u << 0;
constexpr unsigned int kReplyOwnHeader = 1u << 1;  // area, start, count from the input
constexpr unsigned int kReplyCorrupt = 1u << 2;    // position and xor mask follow
constexpr unsigned int kReplySplit = 1u << 3;      // fed in two chunks
constexpr unsigned int kReplyLowerHex = 1u << 4;
constexpr unsigned int kReplyOwnCount = 1u << 5;  // data length from the input

bool IsWriteStep(int step) { return step == 100 || step == 102 || step == 106 || step == 110; }

void PushHex(unsigned char*& out, unsigned char value, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  *out++ = static_cast<unsigned char>(digits[value >> 4]);
  *out++ = static_cast<unsigned char>(digits[value & 0x0F]);
}

// Checksum that makes the sum of the address, STX, letter and all pairs zero.
unsigned char RightChecksum(unsigned char address_char, const unsigned char* fields,
                            unsigned int count) {
  unsigned int sum = address_char + 0x02u + 0x4Au;
  for (unsigned int i = 0; i < count; ++i) sum += fields[i];
  return static_cast<unsigned char>((0x100u - (sum & 0xFFu)) & 0xFFu);
}

// Writes 01 A 02 'J', the fields and the checksum as pairs, [03], 04; returns the length.
unsigned int WriteDataReply(unsigned char* frame, unsigned char address_char,
                            const unsigned char* fields, unsigned int count, unsigned char checksum,
                            bool etx, bool lower) {
  unsigned char* out = frame;
  *out++ = 0x01;
  *out++ = address_char;
  *out++ = 0x02;
  *out++ = 0x4A;
  for (unsigned int i = 0; i < count; ++i) PushHex(out, fields[i], lower);
  PushHex(out, checksum, lower);
  if (etx) *out++ = 0x03;
  *out++ = 0x04;
  return static_cast<unsigned int>(out - frame);
}

class Session {
 public:
  Session(Input& in, std::uint8_t flags, std::uint8_t address)
      : in_(in),
        fix_checksums_((flags & 1u) != 0),
        port_works_((flags & 6u) == 0),
        device_(std::make_unique<fuzz::Probe>()),
        port_(std::make_shared<fuzz::CheckingPort>(*device_)),
        controller_(std::make_shared<fuzz::CheckingController>()) {
    port_->writes_fail = (flags & 2u) != 0;
    if ((flags & 4u) != 0) {
      port_->Close();
      port_->opens_fail = true;
    }
    device_->AttachPort(port_);
    Json::Value config(Json::objectValue);
    config["address"] = static_cast<Json::UInt>(address);
    FUZZ_CHECK(device_->Init(controller_, kDataId, config));
    FUZZ_CHECK(device_->ConfigError().empty());
    FUZZ_CHECK(device_->Address() == address);
    FUZZ_CHECK(device_->poll_frame_[1] == tq8031::AddressChar(address));
  }

  void Run() {
    for (unsigned int n = 0; n < kMaxOps && !in_.Empty(); ++n) {
      switch (in_.U8() % kOpCount) {
        case kFeed:
          OpFeed();
          break;
        case kFeedFill:
          OpFeedFill();
          break;
        case kFeedNull:
          OpFeedNull();
          break;
        case kRefresh:
          Refresh();
          break;
        case kHandshake:
          OpHandshake();
          break;
        case kDataReply:
          OpDataReply();
          break;
        case kWriteAnswer:
          OpWriteAnswer();
          break;
        case kControl:
          OpControl();
          break;
        case kKnownControl:
          OpKnownControl();
          break;
        case kLoadCache:
          OpLoadCache();
          break;
        default:
          OpRound();
          break;
      }
      CheckState();
    }
  }

 private:
  // What holds after any call.
  void CheckState() const {
    FUZZ_CHECK(device_->recv_len_ <= QRXSPDevice::kRecvCapacity);
    FUZZ_CHECK(device_->ReceivedLength() == device_->recv_len_);
    FUZZ_CHECK(device_->control_result_ == -1 || device_->control_result_ == 1 ||
               device_->control_result_ == 3);
    FUZZ_CHECK(controller_->stored == controller_->published);
    FUZZ_CHECK(device_->rounds_done == controller_->published);
  }

  // Hands one chunk to process and checks what the call did.
  bool Feed(unsigned char* data, unsigned int len) {
    const int step = device_->step_;
    const bool phase = device_->phase_;
    const int resets = device_->resets;
    const int published = controller_->published;
    const bool answers_last_block = step == tq8031::kLastReadStep && phase;

    const bool ok = device_->process(data, len);

    const int own_resets = device_->resets - resets;
    const int new_records = controller_->published - published;
    FUZZ_CHECK(device_->recv_len_ <= QRXSPDevice::kRecvCapacity);
    FUZZ_CHECK(own_resets == 0 || own_resets == 1);
    // false exactly when the call reset the exchange itself.
    FUZZ_CHECK(ok == (own_resets == 0));
    if (!ok) FUZZ_CHECK(device_->recv_len_ == 0);
    FUZZ_CHECK(new_records == 0 || new_records == 1);
    if (new_records == 1) {
      FUZZ_CHECK(answers_last_block && ok);
      FUZZ_CHECK(std::memcmp(controller_->last_record, device_->Record(), fuzz::kRecordSize) == 0);
      FUZZ_CHECK(device_->recv_len_ == 0);
    }
    // A reply to the last block that was taken whole completes the round.
    if (answers_last_block && ok && data != nullptr && len > 0 && device_->recv_len_ == 0) {
      FUZZ_CHECK(new_records == 1);
    }
    // A chunk that is not handled changes nothing.
    if (data == nullptr || len == 0) {
      FUZZ_CHECK(ok && own_resets == 0 && new_records == 0);
      FUZZ_CHECK(device_->step_ == step && device_->phase_ == phase);
    }
    return ok;
  }

  bool FeedCopy(const unsigned char* bytes, unsigned int len) {
    ExactBuffer chunk(len);
    chunk.Fill(bytes, len, 0);
    return Feed(chunk.data(), len);
  }

  void OpFeed() {
    unsigned int len = in_.U8();
    if (len == 0xFF) len = in_.U16() % kMaxFeed;
    const std::uint8_t* bytes = nullptr;
    const auto n = static_cast<unsigned int>(in_.Take(len, bytes));
    FeedCopy(bytes, n);
  }

  void OpFeedFill() {
    const unsigned int len = in_.U16() % kMaxFeed;
    const unsigned char fill = in_.U8();
    ExactBuffer chunk(len);
    chunk.Fill(nullptr, 0, fill);
    Feed(chunk.data(), len);
  }

  void OpFeedNull() { Feed(nullptr, in_.U16()); }

  void Refresh() {
    const int polls = port_->polls;
    FUZZ_CHECK(device_->RefreshStatus());
    FUZZ_CHECK(device_->step_ == tq8031::kFirstReadStep);
    FUZZ_CHECK(!device_->phase_);
    FUZZ_CHECK(device_->recv_len_ == 0);
    if (port_works_) FUZZ_CHECK(port_->polls == polls + 1);
  }

  // The handshake; `expect_good` when it is the device's own.
  bool Handshake(const unsigned char (&frame)[3], bool expect_good) {
    const int step = device_->step_;
    const bool awaited = !device_->phase_ && device_->recv_len_ == 0;
    const int reads = port_->read_requests;
    const int writes = port_->write_requests;
    const bool ok = FeedCopy(frame, sizeof(frame));
    if (expect_good && awaited) {
      FUZZ_CHECK(ok && device_->phase_ && device_->recv_len_ == 0 && device_->step_ == step);
      if (port_works_) {
        const bool read_step = tq8031::FindBlock(step) != nullptr;
        FUZZ_CHECK(port_->read_requests == reads + (read_step ? 1 : 0));
        FUZZ_CHECK(port_->write_requests == writes + (IsWriteStep(step) ? 1 : 0));
      }
    }
    return ok;
  }

  void OpHandshake() {
    const std::uint8_t variant = in_.U8();
    unsigned char frame[3] = {0x16, device_->poll_frame_[1], 0x06};
    const bool own = (variant & 1u) == 0;
    if (!own) {
      for (unsigned char& b : frame) b = in_.U8();
    }
    const bool good = frame[0] == 0x16 && frame[1] == device_->poll_frame_[1] && frame[2] == 0x06;
    const bool awaited = !device_->phase_ && device_->recv_len_ == 0;
    const bool ok = Handshake(frame, good);
    // Three bytes that are not the device's handshake end the exchange.
    if (awaited) FUZZ_CHECK(ok == good);
  }

  void OpDataReply() {
    const unsigned int control = in_.U8();
    const int step = device_->step_;
    const tq8031::Block* block = tq8031::FindBlock(step);
    unsigned char fields[5 + kMaxReplyData] = {};
    unsigned int data_len = block != nullptr ? static_cast<unsigned int>(block->count) : 0;
    if ((control & kReplyOwnHeader) != 0) {
      fields[0] = in_.U8();
      fields[1] = in_.U8();
      fields[2] = in_.U8();
      fields[3] = in_.U8();
      fields[4] = in_.U8();
    } else if (block != nullptr) {
      fields[0] = static_cast<unsigned char>(block->area);
      fields[1] = static_cast<unsigned char>(block->start >> 8);
      fields[2] = static_cast<unsigned char>(block->start & 0xFF);
      fields[3] = static_cast<unsigned char>(block->count >> 8);
      fields[4] = static_cast<unsigned char>(block->count & 0xFF);
    }
    if ((control & kReplyOwnCount) != 0) data_len = in_.U8() % (kMaxReplyData + 1);
    for (unsigned int i = 0; i < data_len; ++i) fields[5 + i] = in_.U8();
    const unsigned int field_count = 5 + data_len;
    const unsigned char address_char = device_->poll_frame_[1];
    const unsigned char checksum =
        fix_checksums_ ? RightChecksum(address_char, fields, field_count) : in_.U8();
    const bool right = checksum == RightChecksum(address_char, fields, field_count);

    unsigned char frame[4 + 2 * (5 + kMaxReplyData + 1) + 2];
    const unsigned int len =
        WriteDataReply(frame, address_char, fields, field_count, checksum,
                       (control & kReplyEtx) != 0, (control & kReplyLowerHex) != 0);
    bool intact = true;
    if ((control & kReplyCorrupt) != 0) {
      const unsigned int at = in_.U8() % len;
      const unsigned char mask = static_cast<unsigned char>(in_.U8() | 1u);
      frame[at] = static_cast<unsigned char>(frame[at] ^ mask);
      intact = false;
    }

    const bool awaited = device_->phase_ && device_->recv_len_ == 0;
    const int polls = port_->polls;
    const int published = controller_->published;
    bool ok = true;
    if ((control & kReplySplit) != 0) {
      const unsigned int first = in_.U8() % len;
      ok = FeedCopy(frame, first);
      if (ok) ok = FeedCopy(frame + first, len - first);
      intact = false;
    } else {
      ok = FeedCopy(frame, len);
    }

    // A whole reply that does not answer a write is taken exactly when its sum is right
    // and, at a read step, it carries at least the block's count of data pairs.
    const bool enough = block == nullptr || data_len >= static_cast<unsigned>(block->count);
    if (intact && awaited && !IsWriteStep(step)) {
      FUZZ_CHECK(ok == (right && enough));
      if (!ok) FUZZ_CHECK(device_->step_ == step && controller_->published == published);
    }
    // A reply fed whole that is taken at a read step carries its block: every data pair
    // and the checksum pair behind them are two hexadecimal digits, corrupted or not.
    const bool taken = ok && device_->recv_len_ == 0 &&
                       (device_->step_ == step + 1 || controller_->published == published + 1);
    if ((control & kReplySplit) == 0 && awaited && block != nullptr && taken) {
      const auto count = static_cast<unsigned int>(block->count);
      FUZZ_CHECK(len >= 4 + 2 * (6 + count));
      for (unsigned int at = 4 + 2 * 5; at < 4 + 2 * (6 + count); ++at) {
        FUZZ_CHECK(std::isxdigit(frame[at]) != 0);
      }
    }
    // A whole, right reply to a read request is taken: its data land in the
    // record and the round moves on or completes.
    if (intact && right && awaited && block != nullptr &&
        data_len >= static_cast<unsigned>(block->count)) {
      FUZZ_CHECK(ok);
      FUZZ_CHECK(device_->recv_len_ == 0);
      FUZZ_CHECK(!device_->phase_);
      FUZZ_CHECK(std::memcmp(device_->Record() + block->offset, fields + 5,
                             static_cast<std::size_t>(block->count)) == 0);
      if (step == tq8031::kLastReadStep) {
        FUZZ_CHECK(controller_->published == published + 1);
      } else {
        FUZZ_CHECK(controller_->published == published);
        FUZZ_CHECK(device_->step_ == step + 1);
        if (port_works_) FUZZ_CHECK(port_->polls == polls + 1);
      }
    }
  }

  void OpWriteAnswer() {
    const unsigned char answer = in_.U8();
    const bool awaited = device_->phase_ && IsWriteStep(device_->step_);
    const bool judged = device_->write_answer_judged_;
    const std::int32_t result_before = device_->control_result_;
    const bool ok = FeedCopy(&answer, 1);
    if (awaited) {
      FUZZ_CHECK(!ok);
      // The first answer decides; bytes after it change the result no more.
      FUZZ_CHECK(device_->control_result_ == (judged ? result_before : (answer == 0x06 ? 1 : 3)));
    }
  }

  // One control call on a buffer of exactly the text's length.
  int Control(int code, const unsigned char* text, unsigned int len) {
    ExactBuffer request(len);
    request.Fill(text, len, 0);
    const int step = device_->step_;
    const bool phase = device_->phase_;
    const std::uint32_t received = device_->recv_len_;
    int out = 0x5A5A5A5A;
    int ret_len = -7;
    int result = 0;
    try {
      result =
          device_->DeviceIoControl(code, request.data(), static_cast<int>(len), &out, 4, ret_len);
    } catch (...) {
      fuzz::Fail("DeviceIoControl threw", __FILE__, __LINE__);
    }
    FUZZ_CHECK(result == 0 || result == -1);
    if (code != Mirvane_tq8031::kSetValueControl && code != Mirvane_tq8031::kSwitchControl) {
      // Any other code reads the result back and changes nothing.
      FUZZ_CHECK(result == 0 && ret_len == 4 && out == device_->control_result_);
      FUZZ_CHECK(device_->step_ == step && device_->phase_ == phase &&
                 device_->recv_len_ == received);
    } else {
      FUZZ_CHECK(device_->recv_len_ == 0);
      FUZZ_CHECK(device_->control_result_ == -1);
      if (out != 0x5A5A5A5A) FUZZ_CHECK(out == 1 && ret_len == 4 && result == 0);
      if (IsWriteStep(device_->step_)) FUZZ_CHECK(!device_->phase_ && result == 0);
    }
    return result;
  }

  void OpControl() {
    const std::uint8_t selector = in_.U8();
    int code = selector;
    switch (selector % 4) {
      case 0:
        code = Mirvane_tq8031::kSetValueControl;
        break;
      case 1:
        code = Mirvane_tq8031::kSwitchControl;
        break;
      case 2:
        code = static_cast<int>(in_.U32());
        break;
      default:
        break;
    }
    const unsigned int len = in_.U8();
    const std::uint8_t* text = nullptr;
    const auto n = static_cast<unsigned int>(in_.Take(len, text));
    Control(code, text, n);
  }

  void OpKnownControl() {
    static const char* const kSignals[] = {"150800310010", "150800340010", "140800280010",
                                           "140800300010"};
    static const int kSteps[] = {106, 110, 100, 102};
    const unsigned int which = in_.U8() % 4u;
    const unsigned int value = in_.U8();
    char text[96];
    const int len = std::snprintf(text, sizeof(text), "{\"signal_id\":\"%s\",\"SetValue\":%u}",
                                  kSignals[which], value);
    FUZZ_CHECK(len > 0 && static_cast<std::size_t>(len) < sizeof(text));
    const int code = which < 2 ? Mirvane_tq8031::kSetValueControl : Mirvane_tq8031::kSwitchControl;
    const int polls = port_->polls;
    FUZZ_CHECK(Control(code, reinterpret_cast<const unsigned char*>(text),
                       static_cast<unsigned int>(len)) == 0);
    FUZZ_CHECK(device_->step_ == kSteps[which]);
    if (which < 2) FUZZ_CHECK(static_cast<unsigned char>(device_->write_value_) == value);
    if (port_works_) FUZZ_CHECK(port_->polls == polls + 1);
  }

  void OpLoadCache() {
    const std::uint8_t mode = in_.U8();
    int len = 0;
    if ((mode & 0x80u) != 0) {
      len = -1 - static_cast<int>(in_.U8());
    } else if ((mode & 1u) != 0) {
      len = static_cast<int>(fuzz::kRecordSize);
    } else {
      len = static_cast<int>(in_.U16() % 600u);
    }
    const std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 1;
    const std::uint8_t* bytes = nullptr;
    const std::size_t n = in_.Take(size, bytes);
    ExactBuffer cached(size);
    cached.Fill(bytes, n, 0);

    unsigned char before[fuzz::kRecordSize];
    std::memcpy(before, device_->Record(), sizeof(before));
    const int published = controller_->published;
    bool ok = false;
    if ((mode & 2u) != 0 && len >= 0) {
      const std::string text(reinterpret_cast<const char*>(cached.data()),
                             static_cast<std::size_t>(len));
      ok = device_->LoadFromCache(text);
    } else {
      ok = device_->LoadFromCache(cached.data(), len);
    }
    FUZZ_CHECK(ok == (len == static_cast<int>(fuzz::kRecordSize)));
    if (ok) {
      FUZZ_CHECK(controller_->published == published + 1);
      // Everything but the time stamp, which the round completion renews, is the cache's.
      FUZZ_CHECK(std::memcmp(controller_->last_record, cached.data(), 180) == 0);
      FUZZ_CHECK(std::memcmp(device_->Record(), cached.data(), 180) == 0);
      FUZZ_CHECK(device_->recv_len_ == 0);
    } else {
      FUZZ_CHECK(controller_->published == published);
      FUZZ_CHECK(std::memcmp(device_->Record(), before, sizeof(before)) == 0);
    }
  }

  // A round in which every answer is the device's own: it must complete with
  // the data sent in the record.
  void OpRound() {
    const std::uint8_t pattern = in_.U8();
    const bool etx = (in_.U8() & 1u) != 0;
    if (rounds_run_ == kMaxRounds) return;
    ++rounds_run_;
    Refresh();
    unsigned char identity[4];
    std::memcpy(identity, device_->Record(), sizeof(identity));
    const int published = controller_->published;
    const unsigned char address_char = device_->poll_frame_[1];
    for (const tq8031::Block& block : tq8031::kBlocks) {
      FUZZ_CHECK(device_->step_ == block.step);
      const unsigned char handshake[3] = {0x16, address_char, 0x06};
      FUZZ_CHECK(Handshake(handshake, true));
      unsigned char fields[5 + 16] = {static_cast<unsigned char>(block.area),
                                      static_cast<unsigned char>(block.start >> 8),
                                      static_cast<unsigned char>(block.start & 0xFF), 0,
                                      static_cast<unsigned char>(block.count)};
      for (int i = 0; i < block.count; ++i) {
        fields[5 + i] = static_cast<unsigned char>(pattern + block.step * 16 + i);
      }
      const auto field_count = 5 + static_cast<unsigned int>(block.count);
      unsigned char frame[4 + 2 * (5 + 16 + 1) + 2];
      const unsigned int len =
          WriteDataReply(frame, address_char, fields, field_count,
                         RightChecksum(address_char, fields, field_count), etx, false);
      FUZZ_CHECK(FeedCopy(frame, len));
    }
    FUZZ_CHECK(controller_->published == published + 1);
    for (const tq8031::Block& block : tq8031::kBlocks) {
      for (int i = 0; i < block.count; ++i) {
        FUZZ_CHECK(controller_->last_record[block.offset + static_cast<unsigned int>(i)] ==
                   static_cast<unsigned char>(pattern + block.step * 16 + i));
      }
    }
    FUZZ_CHECK(std::memcmp(controller_->last_record, identity, sizeof(identity)) == 0);
  }

  Input& in_;
  unsigned int rounds_run_ = 0;
  const bool fix_checksums_;
  const bool port_works_;
  std::unique_ptr<fuzz::Probe> device_;
  std::shared_ptr<fuzz::CheckingPort> port_;
  std::shared_ptr<fuzz::CheckingController> controller_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t flags = in.U8();
  const std::uint8_t address = in.U8();
  Session session(in, flags, address);
  session.Run();
  return 0;
}
