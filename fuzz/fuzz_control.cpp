// Calls DeviceIoControl with arbitrary codes, texts and lengths, including
// lengths that disagree with the buffers, and checks that it returns 0 or -1,
// never throws, sends nothing but the poll frame and writes its result only
// where the caller left room for it.
//
// Input: an address byte, then calls until the input ends. Each call is an
// operation byte: 7 modulo 8 lets the device answer the exchange (handshake,
// then the answer byte that follows), so that the read-back sees every result;
// anything else is a control call: code selector, input mode and its bytes,
// output mode and its bytes (see ReadCode, ReadRequest, ReadOutput).

#include <json/value.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"

namespace {

using fuzz::ExactBuffer;
using fuzz::Input;

constexpr unsigned int kMaxCalls = 64;
constexpr int kUntouched = -7;

int ReadCode(Input& in) {
  const std::uint8_t selector = in.U8();
  switch (selector % 4) {
    case 0:
      return Mirvane_tq8031::kSetValueControl;
    case 1:
      return Mirvane_tq8031::kSwitchControl;
    case 2:
      return static_cast<int>(in.U32());
    default:
      return (selector >> 2) - 32;  // small codes around zero, negative ones too
  }
}

int NegativeLength(Input& in) {
  const std::uint16_t raw = in.U16();
  return (raw & 0x8000u) != 0 ? INT_MIN : -1 - static_cast<int>(raw);
}

// The request text: a heap block exactly as long as the text, the part past
// `in_len` made unreadable, or no block at all.
struct Request {
  std::unique_ptr<ExactBuffer> buffer;
  const void* in = nullptr;
  int in_len = 0;
};

Request ReadRequest(Input& in) {
  Request request;
  const std::uint8_t mode = in.U8() % 7;
  if (mode <= 2 || mode == 5) {
    const unsigned int len = in.U8();
    const std::uint8_t* text = nullptr;
    const std::size_t n = in.Take(len, text);
    request.buffer = std::make_unique<ExactBuffer>(n);
    request.buffer->Fill(text, n, 0);
    request.in = request.buffer->data();
    if (mode == 0) {
      request.in_len = static_cast<int>(n);
    } else if (mode == 1) {
      request.in_len = static_cast<int>(in.U8() % (n + 1));  // shorter than the block
    } else if (mode == 2) {
      request.in_len = NegativeLength(in);
    }
    const std::size_t readable = request.in_len > 0 ? static_cast<std::size_t>(request.in_len) : 0;
    request.buffer->PoisonFrom(readable);
  } else if (mode == 3) {
    const std::uint16_t raw = in.U16();
    request.in_len = (raw & 0x8000u) != 0 ? INT_MAX : 1 + raw;  // null with a length
  } else if (mode == 6) {
    request.in_len = NegativeLength(in);
  }
  return request;
}

// Where the result goes: a block of `size` bytes with `out_len` claimed, made
// unreadable whole when out_len leaves no room for the result word.
struct Output {
  std::unique_ptr<ExactBuffer> buffer;
  void* out = nullptr;
  int out_len = 0;
  bool has_room() const { return out != nullptr && out_len >= 4; }
};

Output ReadOutput(Input& in) {
  Output output;
  std::size_t size = 0;
  switch (in.U8() % 6) {
    case 0:
      size = 4;
      output.out_len = 4;
      break;
    case 1:
      size = in.U8() % 64;
      output.out_len = static_cast<int>(size);
      break;
    case 2:
      size = 16;
      output.out_len = NegativeLength(in);
      break;
    case 3:
      output.out_len = (in.U8() & 1u) != 0 ? 4 : static_cast<int>(in.U16());
      return output;  // no block at all
    case 4:
      size = 4;
      output.out_len = in.U8() % 4;
      break;
    default:
      size = 4;  // claims more than the block; the result is one word
      output.out_len = (in.U8() & 1u) != 0 ? INT_MAX : 1000;
      break;
  }
  output.buffer = std::make_unique<ExactBuffer>(size);
  output.buffer->Fill(nullptr, 0, 0xA5);
  output.out = output.buffer->data();
  if (!output.has_room()) output.buffer->PoisonFrom(0);
  return output;
}

bool IsWriteStep(int step) { return step == 100 || step == 102 || step == 106 || step == 110; }

class Session {
 public:
  explicit Session(std::uint8_t address)
      : device_(std::make_unique<fuzz::Probe>()),
        port_(std::make_shared<fuzz::CheckingPort>(*device_)),
        controller_(std::make_shared<fuzz::CheckingController>()) {
    port_->only_poll_frames = true;
    device_->AttachPort(port_);
    Json::Value config(Json::objectValue);
    config["address"] = static_cast<Json::UInt>(address);
    FUZZ_CHECK(device_->Init(controller_, 9, config));
  }

  void Run(Input& in) {
    for (unsigned int n = 0; n < kMaxCalls && !in.Empty(); ++n) {
      if (in.U8() % 8 == 7) {
        Answer(in.U8());
      } else {
        const int code = ReadCode(in);
        Request request = ReadRequest(in);
        Output output = ReadOutput(in);
        Call(code, request, output);
      }
    }
  }

 private:
  // The device's side of an exchange: handshake, then one answer byte.
  void Answer(unsigned char answer) {
    port_->only_poll_frames = false;
    unsigned char handshake[3] = {0x16, device_->poll_frame_[1], 0x06};
    unsigned char reply[1] = {answer};
    if (device_->process(handshake, sizeof(handshake))) device_->process(reply, sizeof(reply));
    port_->only_poll_frames = true;
  }

  void Call(int code, const Request& request, const Output& output) {
    const int step = device_->step_;
    const bool phase = device_->phase_;
    const int polls = port_->polls;
    const std::int32_t result_before = device_->control_result_;
    int ret_len = kUntouched;
    int result = 0;
    try {
      result = device_->DeviceIoControl(code, request.in, request.in_len, output.out,
                                        output.out_len, ret_len);
    } catch (...) {
      fuzz::Fail("DeviceIoControl threw", __FILE__, __LINE__);
    }
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(ret_len == kUntouched || ret_len == 0 || ret_len == 4);
    const bool sent = port_->polls != polls;
    FUZZ_CHECK(port_->polls - polls <= 1);
    int word = 0;
    if (output.has_room()) std::memcpy(&word, output.out, sizeof(word));
    const bool written = output.has_room() && word != static_cast<int>(0xA5A5A5A5u);
    if (!output.has_room()) FUZZ_CHECK(ret_len != 4);
    if (output.has_room() && output.buffer != nullptr) {
      // Nothing past the result word is touched.
      const std::size_t size = output.buffer->size();
      for (std::size_t i = 4; i < size; ++i) FUZZ_CHECK(output.buffer->data()[i] == 0xA5);
    }

    if (code != Mirvane_tq8031::kSetValueControl && code != Mirvane_tq8031::kSwitchControl) {
      // Any other code reads the last result back and changes nothing.
      FUZZ_CHECK(result == 0 && !sent);
      FUZZ_CHECK(device_->step_ == step && device_->phase_ == phase);
      FUZZ_CHECK(device_->control_result_ == result_before);
      if (output.has_room()) {
        FUZZ_CHECK(ret_len == 4 && word == result_before);
      } else {
        FUZZ_CHECK(ret_len == 0);
      }
      return;
    }
    FUZZ_CHECK(device_->control_result_ == -1);
    FUZZ_CHECK(device_->recv_len_ == 0);
    if (result == -1) {
      FUZZ_CHECK(!sent && !written && ret_len == kUntouched && device_->step_ == code);
      return;
    }
    if (sent) {
      // An accepted request: the write step of its signal, the poll frame, and 1 as the result.
      FUZZ_CHECK(IsWriteStep(device_->step_) && !device_->phase_);
      const bool value_step = device_->step_ == 106 || device_->step_ == 110;
      FUZZ_CHECK(value_step == (code == Mirvane_tq8031::kSetValueControl));
      if (output.has_room()) FUZZ_CHECK(written && word == 1 && ret_len == 4);
    } else {
      FUZZ_CHECK(device_->step_ == code && !written && ret_len == kUntouched);
    }
  }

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
  Session session(in.U8());
  session.Run(in);
  return 0;
}
