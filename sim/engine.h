// Protocol engine of the simulated devices: takes the bytes the master sends, in chunks
// of any size, and produces the bytes to send back. It does no I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drift.h"
#include "faults.h"
#include "line_timing.h"
#include "protocol.h"
#include "registers.h"

namespace tq8031sim {

/// A register named by area and address.
using RegisterRef = std::pair<std::uint8_t, std::uint8_t>;

/// The registers the master writes: area 16 address 0, area 5 addresses 2 and 5.
std::set<RegisterRef> DefaultWritable();

/// Behaviour of an engine: faults, the reply ending and the writable registers.
struct EngineConfig {
  FaultSettings faults;
  bool etx_before_eot = true;                          // ETX between checksum and EOT
  std::set<RegisterRef> writable = DefaultWritable();  // others are refused with NAK
  std::optional<DelayRange> answer_delay;              // a pause drawn from it before every answer
  std::uint64_t answer_delay_seed = 1;                 // seed of those draws
};

/// Bytes to send after a pause; the pause counts from the end of the previous segment,
/// or from the arrival of the request for the first segment of an answer.
struct Segment {
  std::uint32_t delay_ms = 0;
  Bytes bytes;
  std::chrono::nanoseconds answer_delay{0};  // the device's answer time, before delay_ms
};

/// What the engine has seen and answered.
struct EngineStats {
  std::uint64_t handshakes = 0;        // polls answered
  std::uint64_t polls_for_others = 0;  // polls to addresses not simulated here
  std::uint64_t data_replies = 0;      // reads answered with data
  std::uint64_t writes_accepted = 0;   // writes answered with ACK
  std::uint64_t naks = 0;              // requests answered with NAK
  std::uint64_t ignored_requests = 0;  // without handshake, or for other addresses
  std::uint64_t silenced = 0;          // polls and requests dropped by the silent fault
  std::uint64_t held_quiet = 0;        // polls and requests left unanswered while quiet
  std::uint64_t malformed_frames = 0;  // frames broken off by an unexpected byte
  std::uint64_t stray_bytes = 0;       // bytes outside any frame
};

/// A data reply the engine sent: what was asked and the register values it carried
/// (one short of `count` under the short-reply fault).
struct ServedRead {
  std::uint8_t bus_address = 0;
  std::uint8_t area = 0;
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  Bytes data;
  std::string faults;  // faults applied to the reply, comma-separated; empty for none
};

/// Devices on one line; fuzz-safe on any input, keeps at most one frame of state.
class Engine {
 public:
  explicit Engine(EngineConfig config = {});

  /// Adds a device, its registers moved by `drifter` before each read; false if that bus
  /// address is already simulated.
  bool AddDevice(std::uint8_t bus_address, RegisterStore registers, Drifter drifter = {});

  /// The time since the simulator started, at which the bytes fed next arrived: drifting
  /// registers are read at this time.
  void SetElapsed(std::chrono::milliseconds elapsed) { elapsed_ = elapsed; }

  /// While quiet, no device answers a poll or a request (and no write is stored), as if
  /// they had all been cut off the line.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  bool Quiet() const { return quiet_; }

  /// Takes received bytes and returns the segments to send, in order. The result stays
  /// valid until the next call.
  const std::vector<Segment>& Feed(const std::uint8_t* data, std::size_t size);
  const std::vector<Segment>& Feed(const Bytes& data) { return Feed(data.data(), data.size()); }

  /// Registers of a simulated device, or nullptr.
  const RegisterStore* Registers(std::uint8_t bus_address) const;

  /// Bus addresses of the simulated devices, ascending.
  std::vector<std::uint8_t> BusAddresses() const;

  const FaultInjector& faults() const { return faults_; }
  const EngineStats& stats() const { return stats_; }

  /// Receives one line of text per frame handled (for --verbose).
  void SetFrameLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  /// Receives every data reply sent, with the register values it carried (for --log-reads).
  void SetReadLog(std::function<void(const ServedRead&)> log) { read_log_ = std::move(log); }

 private:
  enum class State { kIdle, kPollAddress, kFrame };
  struct Device {
    std::uint8_t bus_address;
    RegisterStore registers;
    Drifter drifter;
  };
  struct Request {
    std::uint8_t address_char;
    std::uint8_t letter;
    Bytes fields;  // decoded pairs, checksum last
  };

  void TakeByte(std::uint8_t byte);
  void TakeIdleByte(std::uint8_t byte);
  void TakePollAddress(std::uint8_t byte);
  void TakeFrameByte(std::uint8_t byte);
  void StartFrame();
  void AbandonFrame(std::uint8_t byte);
  bool FrameByteFits(std::uint8_t byte) const;
  std::size_t ExpectedFrameSize() const;

  void HandlePoll(std::uint8_t address_char);
  void HandleFrame();
  void HandleRead(Device& device, const Request& request);
  void HandleWrite(Device& device, const Request& request);
  Request DecodeFrame() const;

  Bytes BuildReply(std::uint8_t address_char, std::uint8_t area, std::uint16_t start,
                   const Bytes& data, std::string& notes);
  Bytes BuildHandshakeReply(std::uint8_t address_char, std::string& notes);
  Bytes Noise(std::size_t count);  // seven-bit bytes that are no control character
  void Answer(Bytes bytes, std::string notes, const std::string& what);
  void AnswerNak(const std::string& what);
  void Log(const std::string& line) const;
  void LogStrayBytes();

  Device* FindDevice(std::uint8_t address_char);

  EngineConfig config_;
  FaultInjector faults_;
  std::optional<AnswerDelays> answer_delays_;
  EngineStats stats_;
  std::map<std::uint8_t, Device> devices_;  // keyed by address character
  std::function<void(const std::string&)> log_;
  std::function<void(const ServedRead&)> read_log_;

  State state_ = State::kIdle;
  std::uint8_t frame_[kReadRequestSize] = {};
  std::size_t frame_size_ = 0;
  bool armed_ = false;  // a handshake was sent and no request has followed yet
  std::uint8_t armed_address_ = 0;
  std::uint64_t unlogged_stray_bytes_ = 0;
  std::vector<Segment> output_;
  std::chrono::milliseconds elapsed_{0};
  bool quiet_ = false;
};

}  // namespace tq8031sim
