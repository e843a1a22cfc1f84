/*
 * Runs simulated devices on a polled serial line as a state machine fed one byte at a time. ENQ
 * and an address character make a poll, answered with a handshake; a frame opened by SOH carries a
 * read or write request, answered with data, ACK or NAK. A request is served only when a handshake
 * for the same address came before it, and that permission lasts for one request. Answers leave
 * through Answer, which collects them as timed segments for Feed to return. Injected faults can
 * silence or alter them on the way.
 */
#include "engine.h"

#include <algorithm>
#include <cstdio>

namespace tq8031sim {
namespace {

constexpr std::size_t kMaxNoiseBytes = 8;

std::string HexText(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

std::string AddressText(std::uint8_t address_char) {
  // The inverse of AddressChar, kept in unsigned arithmetic.
  const unsigned bus_address = (address_char + 0x100u - 0x20u) & 0xFFu;
  return "A=" + HexText(address_char) + " (address " + std::to_string(bus_address) + ")";
}

std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>((high << 8) | low);
}

bool IsControlByte(std::uint8_t byte) {
  switch (byte) {
    case kSoh:
    case kStx:
    case kEtx:
    case kEot:
    case kEnq:
    case kAck:
    case kNak:
    case kSyn:
      return true;
    default:
      return false;
  }
}

// Seven-bit bytes that are none of the line's control characters, so that a master which
// resynchronises on them can find the real answer after the noise.
const std::vector<std::uint8_t>& NoiseAlphabet() {
  static const std::vector<std::uint8_t> alphabet = [] {
    std::vector<std::uint8_t> bytes;
    for (unsigned b = 0; b < 0x80; ++b) {
      if (!IsControlByte(static_cast<std::uint8_t>(b)))
        bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
  }();
  return alphabet;
}

// Adds one to the checksum pair of a data reply, which ends in [ETX] EOT.
void CorruptReplyChecksum(Bytes& reply) {
  // The pair sits just before the tail, so in a reply of 20 bytes ending in ETX EOT it starts at
  // 20 - 2 - 2 = 16. Both digits must still be hex, as they are dereferenced without a test.
  const std::size_t tail = reply.back() == kEot && reply[reply.size() - 2] == kEtx ? 2 : 1;
  const std::size_t pair = reply.size() - tail - 2;
  const auto high = HexDigitValue(reply[pair]);
  const auto low = HexDigitValue(reply[pair + 1]);
  const auto checksum = static_cast<std::uint8_t>((*high << 4) | *low);
  Bytes encoded;
  AppendHexByte(encoded, static_cast<std::uint8_t>(checksum + 1));
  reply[pair] = encoded[0];
  reply[pair + 1] = encoded[1];
}

// A NUL for the low digit of the first pair after the header: the first register's, or
// the checksum's in a reply without data. What a port that checks parity reads for a
// character the line corrupted.
void PutNulForADigit(Bytes& reply) {
  constexpr std::size_t kLowDigitOfFirstDataPair = 4 + 2 * 5 + 1;  // SOH A STX J, 5 pairs
  if (reply.size() > kLowDigitOfFirstDataPair) reply[kLowDigitOfFirstDataPair] = 0x00;
}

// The first note opens the bracket and later ones add a comma; Answer writes the closing bracket
// once no more notes can come.
void AppendNote(std::string& notes, std::string_view note) {
  notes += notes.empty() ? " [fault: " : ", ";
  notes += note;
}

}  // namespace

std::set<RegisterRef> DefaultWritable() { return {{16, 0}, {5, 2}, {5, 5}}; }

// `faults_` reads config_.faults, not the parameter, which has been moved from by then. This
// relies on `config_` being declared before `faults_`, as members are initialised in declaration
// order.
Engine::Engine(EngineConfig config) : config_(std::move(config)), faults_(config_.faults) {
  if (config_.answer_delay)
    answer_delays_.emplace(*config_.answer_delay, config_.answer_delay_seed);
  output_.reserve(8);
}

// Devices are keyed by address character. A second device at a taken address is not added: the
// first stays and the result is false.
bool Engine::AddDevice(std::uint8_t bus_address, RegisterStore registers, Drifter drifter) {
  return devices_
      .emplace(AddressChar(bus_address),
               Device{bus_address, std::move(registers), std::move(drifter)})
      .second;
}

// The result refers to a buffer that the next call clears, so the segments must be used or copied
// before then. The state outlives the call, so a frame may arrive split over several calls.
const std::vector<Segment>& Engine::Feed(const std::uint8_t* data, std::size_t size) {
  output_.clear();
  for (std::size_t i = 0; i < size; ++i) TakeByte(data[i]);
  return output_;
}

const RegisterStore* Engine::Registers(std::uint8_t bus_address) const {
  const auto found = devices_.find(AddressChar(bus_address));
  return found == devices_.end() ? nullptr : &found->second.registers;
}

std::vector<std::uint8_t> Engine::BusAddresses() const {
  std::vector<std::uint8_t> addresses;
  for (const auto& entry : devices_) addresses.push_back(entry.second.bus_address);
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

Engine::Device* Engine::FindDevice(std::uint8_t address_char) {
  const auto found = devices_.find(address_char);
  return found == devices_.end() ? nullptr : &found->second;
}

void Engine::TakeByte(std::uint8_t byte) {
  switch (state_) {
    case State::kIdle:
      TakeIdleByte(byte);
      break;
    case State::kPollAddress:
      TakePollAddress(byte);
      break;
    case State::kFrame:
      TakeFrameByte(byte);
      break;
  }
}

// Stray bytes go into a lasting total and into a second count, which LogStrayBytes reports in one
// line when a device here is polled or a frame starts.
void Engine::TakeIdleByte(std::uint8_t byte) {
  if (byte == kEnq) {
    state_ = State::kPollAddress;
  } else if (byte == kSoh) {
    StartFrame();
  } else {
    ++stats_.stray_bytes;
    ++unlogged_stray_bytes_;
  }
}

void Engine::TakePollAddress(std::uint8_t byte) {
  // The lookup comes before the test for ENQ and SOH, so that a device whose address character
  // equals one of them can still be polled.
  if (FindDevice(byte) != nullptr) {
    state_ = State::kIdle;
    HandlePoll(byte);
    return;
  }
  // The line now belongs to another device, or the ENQ was noise: either way a request
  // that follows is not for a device here.
  armed_ = false;
  if (byte == kEnq || byte == kSoh) {
    // Taken as a fresh start, so that a stray ENQ does not swallow the real poll.
    ++stats_.stray_bytes;
    ++unlogged_stray_bytes_;
    state_ = State::kIdle;
    TakeIdleByte(byte);
    return;
  }
  ++stats_.polls_for_others;
  state_ = State::kIdle;
  Log("poll " + AddressText(byte) + ": not simulated here, silent");
}

void Engine::LogStrayBytes() {
  if (unlogged_stray_bytes_ == 0) return;
  Log("skipped " + std::to_string(unlogged_stray_bytes_) + " stray byte(s)");
  unlogged_stray_bytes_ = 0;
}

// SOH is stored too, so that index and position agree: address at 1, STX at 2, letter at 3, hex
// digits from 4.
void Engine::StartFrame() {
  LogStrayBytes();
  state_ = State::kFrame;
  frame_[0] = kSoh;
  frame_size_ = 1;
}

// Meaningful only once the letter at index 3 has arrived; before that it would read what an
// earlier frame left there.
std::size_t Engine::ExpectedFrameSize() const {
  return frame_[3] == kReadLetter ? kReadRequestSize : kWriteRequestSize;
}

// Judges the byte by the index it would be stored at, which is the present size. A bad byte is
// caught on arrival, so DecodeFrame can rely on the digits.
bool Engine::FrameByteFits(std::uint8_t byte) const {
  switch (frame_size_) {
    case 1:
      return true;  // any address character
    case 2:
      return byte == kStx;
    case 3:
      return byte == kReadLetter || byte == kWriteLetter;
    default:
      break;
  }
  if (frame_size_ + 1 < ExpectedFrameSize()) return HexDigitValue(byte).has_value();
  return byte == kEtx;
}

void Engine::TakeFrameByte(std::uint8_t byte) {
  if (!FrameByteFits(byte)) {
    AbandonFrame(byte);
    return;
  }
  frame_[frame_size_++] = byte;
  if (frame_size_ > 3 && frame_size_ == ExpectedFrameSize()) {
    state_ = State::kIdle;
    HandleFrame();
  }
}

// Disarms as well, so the master must poll again before its next request is served.
void Engine::AbandonFrame(std::uint8_t byte) {
  ++stats_.malformed_frames;
  armed_ = false;
  Log("malformed frame dropped after " + std::to_string(frame_size_) + " byte(s), then " +
      HexText(byte));
  state_ = State::kIdle;
  TakeIdleByte(byte);  // the offending byte may start the next frame
}

// Turns pairs of hex digits into bytes, '4' '1' into 0x41, and stops before the ETX. The checksum
// pair becomes the last field, which the sum in HandleFrame needs.
Engine::Request Engine::DecodeFrame() const {
  Request request{frame_[1], frame_[3], {}};
  for (std::size_t i = 4; i + 2 < frame_size_; i += 2) {
    // Every digit was checked on arrival.
    const std::uint8_t high = *HexDigitValue(frame_[i]);
    const std::uint8_t low = *HexDigitValue(frame_[i + 1]);
    request.fields.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return request;
}

// Quiet is tested before the silent fault, so a quiet engine does not consult that fault. Both
// ways out disarm, so a request sent without having got a handshake is ignored.
void Engine::HandlePoll(std::uint8_t address_char) {
  LogStrayBytes();
  const std::string what = "poll " + AddressText(address_char);
  if (quiet_) {
    armed_ = false;
    ++stats_.held_quiet;
    Log(what + ": no answer (quiet)");
    return;
  }
  if (faults_.Fires(Fault::kSilent)) {
    armed_ = false;
    ++stats_.silenced;
    Log(what + ": no answer [fault: silent]");
    return;
  }
  // Armed even when the bad handshake fault alters the bytes sent, so a master that goes on
  // regardless is still served.
  armed_ = true;
  armed_address_ = address_char;
  ++stats_.handshakes;
  std::string notes;
  Bytes handshake = BuildHandshakeReply(address_char, notes);
  Answer(std::move(handshake), notes, what + ": handshake");
}

Bytes Engine::BuildHandshakeReply(std::uint8_t address_char, std::string& notes) {
  Bytes handshake = BuildHandshake(address_char);
  if (faults_.Fires(Fault::kBadHandshake)) {
    // One wrong byte, a different one each time: NAK for ACK, the next address
    // character, ACK for SYN.
    switch ((faults_.Injected(Fault::kBadHandshake) - 1) % 3) {
      case 0:
        handshake[2] = kNak;
        break;
      case 1:
        handshake[1] = static_cast<std::uint8_t>(address_char + 1);
        break;
      default:
        handshake[0] = kAck;
        break;
    }
    AppendNote(notes, FaultName(Fault::kBadHandshake));
  }
  return handshake;
}

void Engine::HandleFrame() {
  const Request request = DecodeFrame();
  const std::string kind = request.letter == kReadLetter ? "read" : "write";
  const std::string what = kind + " request " + AddressText(request.address_char);
  Device* device = FindDevice(request.address_char);
  // Read before `armed_` is cleared on the next line; a handshake is used up by one request,
  // whatever becomes of it.
  const bool had_handshake = armed_ && armed_address_ == request.address_char;
  armed_ = false;
  if (device == nullptr || !had_handshake) {
    ++stats_.ignored_requests;
    Log(what + (device == nullptr ? ": not simulated here" : ": no handshake before it") +
        ", ignored");
    return;
  }
  if (quiet_) {
    ++stats_.held_quiet;
    Log(what + ": no answer (quiet)");
    return;
  }
  if (faults_.Fires(Fault::kSilent)) {
    ++stats_.silenced;
    Log(what + ": no answer [fault: silent]");
    return;
  }
  // The sum takes the address, STX, letter and decoded fields, not SOH, ETX or the digit
  // characters. When everything before the checksum adds up to 0x1C3, the checksum has to be 0x3D,
  // giving 0x200 and a low byte of 0.
  unsigned sum = request.address_char + kStx + request.letter;
  for (std::uint8_t field : request.fields) sum += field;
  if ((sum & 0xFF) != 0) {
    AnswerNak(what + ": wrong checksum");
    return;
  }
  if (request.letter == kReadLetter) {
    HandleRead(*device, request);
  } else {
    HandleWrite(*device, request);
  }
}

void Engine::HandleRead(Device& device, const Request& request) {
  const std::vector<std::uint8_t>& f = request.fields;
  const std::uint8_t area = f[0];
  const std::uint16_t start = Word(f[1], f[2]);
  const std::uint16_t count = Word(f[3], f[4]);
  const std::string what = "read area " + std::to_string(area) + " start " + std::to_string(start) +
                           " count " + std::to_string(count) + " " +
                           AddressText(request.address_char);
  // Must precede ReadRange, or the reply would carry drift values from an earlier time.
  device.drifter.Apply(device.registers, elapsed_);
  const auto data = device.registers.ReadRange(area, start, count);
  if (!data) {
    AnswerNak(what + ": no such area or range");
    return;
  }
  std::string notes;
  if (faults_.Fires(Fault::kFlood)) {
    // Noise without EOT, longer than a master can hold: it has to give up on the answer.
    AppendNote(notes, FaultName(Fault::kFlood));
    Answer(Noise(faults_.settings().flood_size), notes,
           what + ": " + std::to_string(faults_.settings().flood_size) + " noise bytes");
    // A flood replaces the reply, so it leaves before the reply is counted or passed to the read
    // log.
    return;
  }
  Bytes served = *data;
  if (faults_.Fires(Fault::kShortReply)) {
    served.pop_back();  // ReadRange never gives an empty range
    AppendNote(notes, FaultName(Fault::kShortReply));
  }
  // Comes before the log call because it adds its faults to `notes` and still needs `served`,
  // which the log entry moves away.
  Bytes reply = BuildReply(request.address_char, area, start, served, notes);
  ++stats_.data_replies;
  if (read_log_) {
    // The entry gets the bare names, "a, b" from " [fault: a, b". Garbage, delay and chunk faults
    // are decided later, in Answer, and so are not in it.
    const std::string_view prefix = " [fault: ";
    read_log_(ServedRead{device.bus_address, area, start, count, std::move(served),
                         notes.empty() ? std::string() : notes.substr(prefix.size())});
  }
  Answer(std::move(reply), notes, what + ": data reply");
}

Bytes Engine::Noise(std::size_t count) {
  const auto& alphabet = NoiseAlphabet();
  Bytes noise;
  noise.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    noise.push_back(alphabet[faults_.NoiseRandom() % alphabet.size()]);
  }
  return noise;
}

// The address and ETX faults change what BuildDataReply is given, while the checksum and NUL
// faults patch the finished bytes.
Bytes Engine::BuildReply(std::uint8_t address_char, std::uint8_t area, std::uint16_t start,
                         const Bytes& data, std::string& notes) {
  std::uint8_t reply_address = address_char;
  if (faults_.Fires(Fault::kWrongAddress)) {
    reply_address = static_cast<std::uint8_t>(address_char + 1);
    AppendNote(notes, FaultName(Fault::kWrongAddress));
  }
  bool with_etx = config_.etx_before_eot;
  if (faults_.Fires(Fault::kFlipEtx)) {
    with_etx = !with_etx;
    AppendNote(notes, FaultName(Fault::kFlipEtx));
  }
  Bytes reply = BuildDataReply(reply_address, area, start, data, with_etx);
  if (faults_.Fires(Fault::kBadChecksum)) {
    CorruptReplyChecksum(reply);
    AppendNote(notes, FaultName(Fault::kBadChecksum));
  }
  // Last, since the checksum above is read back from its digits.
  if (faults_.Fires(Fault::kNulChar)) {
    PutNulForADigit(reply);
    AppendNote(notes, FaultName(Fault::kNulChar));
  }
  return reply;
}

void Engine::HandleWrite(Device& device, const Request& request) {
  const std::vector<std::uint8_t>& f = request.fields;
  const std::uint8_t area = f[0];
  const std::uint16_t reg = Word(f[1], f[2]);
  const std::uint8_t value = f[3];
  const std::string what = "write area " + std::to_string(area) + " register " +
                           std::to_string(reg) + " value " + HexText(value) + " " +
                           AddressText(request.address_char);
  // The range test comes before the cast, which would cut register 258 down to 2 and could match a
  // writable entry by mistake.
  const bool writable = reg < kRegistersPerArea && config_.writable.count(RegisterRef{
                                                       area, static_cast<std::uint8_t>(reg)}) != 0;
  if (!writable || !device.registers.Set(area, reg, value)) {
    AnswerNak(what + ": not writable");
    return;
  }
  ++stats_.writes_accepted;
  Answer(Bytes{kAck}, "", what + ": ACK");
}

void Engine::AnswerNak(const std::string& what) {
  ++stats_.naks;
  Answer(Bytes{kNak}, "", what + ", NAK");
}

// Common last step for handshakes, data, noise, ACK and NAK. Garbage is put in front before the
// bytes are split, so it is chunked together with the answer.
void Engine::Answer(Bytes bytes, std::string notes, const std::string& what) {
  const FaultSettings& settings = faults_.settings();
  if (faults_.Fires(Fault::kGarbage)) {
    const Bytes noise = Noise(1 + faults_.NoiseRandom() % kMaxNoiseBytes);
    bytes.insert(bytes.begin(), noise.begin(), noise.end());
    AppendNote(notes, FaultName(Fault::kGarbage));
  }
  std::uint32_t delay = 0;
  if (faults_.Fires(Fault::kDelay)) {
    delay = settings.delay_ms;
    AppendNote(notes, FaultName(Fault::kDelay));
  }
  // One Feed call can gather several answers, so the index of this one's first segment is kept for
  // its answer delay.
  const std::size_t first = output_.size();
  // A chunk size of 0 would keep the loop below from advancing, so 1 is the least.
  const std::size_t chunk = std::max<std::size_t>(settings.chunk_size, 1);
  // Ten bytes with chunk size 4 leave as 4, 4 and 2; the first segment gets `delay`, the others
  // the chunk gap. An answer that fits one chunk does not consult the fault.
  if (bytes.size() > chunk && faults_.Fires(Fault::kChunk)) {
    AppendNote(notes, FaultName(Fault::kChunk));
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t end = std::min(bytes.size(), at + chunk);
      output_.push_back(Segment{at == 0 ? delay : settings.chunk_gap_ms,
                                Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  } else {
    output_.push_back(Segment{delay, std::move(bytes)});
  }
  // Drawn for every answer, whatever the faults, so that the sequence follows the answers.
  if (answer_delays_) output_[first].answer_delay = answer_delays_->Next();
  if (!notes.empty()) notes += ']';
  Log(what + notes);
}

void Engine::Log(const std::string& line) const {
  if (log_) log_(line);
}

}  // namespace tq8031sim
