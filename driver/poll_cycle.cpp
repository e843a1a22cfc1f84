// The exchange with the device: poll frame, handshake, one request, its answer.
// Fifteen read exchanges make a round; control requests use the same path for
// single write exchanges.

#include <cstdio>
#include <cstring>

#include "block_table.h"
#include "control_table.h"
#include "mirvane_tq8031.h"
#include "qrx_trace.h"

bool Mirvane_tq8031::process(unsigned char* data, unsigned int len) {
  if (!QRXSPDevice::process(data, len)) return true;
  // Written as a subtraction so that a huge `len` cannot wrap the test.
  if (recv_len_ > kRecvCapacity || len > kRecvCapacity - recv_len_) {
    Reset();
    return false;
  }
  std::memcpy(recv_buf_ + recv_len_, data, len);
  recv_len_ += len;
  return phase_ ? OnAnswer() : OnHandshake();
}

bool Mirvane_tq8031::OnHandshake() {
  if (recv_len_ < tq8031::kHandshakeSize) return true;
  if (recv_buf_[0] != tq8031::kSyn || recv_buf_[1] != poll_frame_[1] ||
      recv_buf_[2] != tq8031::kAck) {
    Reset();
    return false;
  }
  recv_len_ = 0;
  phase_ = true;
  SendRequestForStep();
  return true;
}

void Mirvane_tq8031::SendRequestForStep() {
  if (const tq8031::Block* block = tq8031::FindBlock(step_)) {
    ReadData(block->area, block->start, block->count);
  } else if (const tq8031::Control* write = tq8031::FindControlOfStep(step_)) {
    WriteData(write->area, write->address,
              write->takes_value ? static_cast<char>(write_value_)
                                 : static_cast<char>(write->fixed_value));
  }
}

bool Mirvane_tq8031::OnAnswer() {
  return tq8031::FindControlOfStep(step_) != nullptr ? OnWriteAnswer() : OnDataReply();
}

bool Mirvane_tq8031::OnWriteAnswer() {
  // The first byte of the answer decides, once; the exchange ends either way.
  if (!write_answer_judged_) {
    control_result_ = recv_buf_[0] == tq8031::kAck ? 1 : 3;
    write_answer_judged_ = true;
  }
  Reset();
  return false;
}

bool Mirvane_tq8031::OnDataReply() {
  if (!tq8031::IsDataReplyComplete(recv_buf_, recv_len_)) return true;
  const bool sum_right = tq8031::CheckDataReply(recv_buf_, recv_len_, reply_data_, stdout);
  // A reply short of the block's count would leave the block's tail to the checksum
  // pair, to pairs that are no digits and to bytes of an earlier reply: it is refused like
  // a wrong sum.
  const tq8031::Block* block = tq8031::FindBlock(step_);
  const bool complete =
      block == nullptr ||
      tq8031::CarriesBlock(recv_buf_, recv_len_, static_cast<unsigned int>(block->count));
  if (!sum_right || !complete) {
    Reset();
    return false;
  }
  recv_len_ = 0;
  process_payload();
  return true;
}

bool Mirvane_tq8031::process_payload() {
  const bool traced = qrx::TraceTaken();
  if (traced) std::printf("process_payload 1\n");
  phase_ = false;
  const tq8031::Block* block = tq8031::FindBlock(step_);
  if (block == nullptr) return true;
  unsigned char* record = reinterpret_cast<unsigned char*>(&data_);
  std::memcpy(record + block->offset, reply_data_, static_cast<std::size_t>(block->count));
  if (step_ == tq8031::kLastReadStep) {
    RoundDone();
    return false;
  }
  const bool first_block = step_ == tq8031::kFirstReadStep;
  if (traced && first_block) std::printf("process_payload 2\n");
  ++step_;
  QRXSPDevice::SendData(poll_frame_, sizeof(poll_frame_));
  if (traced && first_block) std::printf("process_payload 3\n");
  return true;
}
