#include "device_harness.h"

#include <json/reader.h>

#include <stdexcept>

void Tq8031Probe::Reset() {
  ++resets;
  if (log != nullptr) log->push_back("Reset");
  Mirvane_tq8031::Reset();
}

void Tq8031Probe::RunCheckThreshold() {
  if (log != nullptr) log->push_back("RunCheckThreshold");
  Mirvane_tq8031::RunCheckThreshold();
}

Bytes Tq8031Probe::Record() const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
  return Bytes(bytes, bytes + sizeof(data_));
}

namespace {

void PushHex(Bytes& out, unsigned char value) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.push_back(static_cast<unsigned char>(kDigits[value >> 4]));
  out.push_back(static_cast<unsigned char>(kDigits[value & 0xF]));
}

int HexNibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Field bytes of a request: the hex pairs between the letter and the ETX.
Bytes RequestFields(const Bytes& frame) {
  Bytes fields;
  for (std::size_t i = 4; i + 1 < frame.size() - 1; i += 2) {
    fields.push_back(
        static_cast<unsigned char>(HexNibble(frame[i]) * 16 + HexNibble(frame[i + 1])));
  }
  return fields;
}

}  // namespace

unsigned char ScriptedPeer::Register(int area, int address) {
  return static_cast<unsigned char>((area * 37 + address * 11 + 5) & 0xFF);
}

Bytes DataReply(unsigned char a, int area, int start, const Bytes& data, bool with_etx) {
  Bytes fields = {static_cast<unsigned char>(area), static_cast<unsigned char>(start >> 8),
                  static_cast<unsigned char>(start & 0xFF), 0,
                  static_cast<unsigned char>(data.size())};
  fields.insert(fields.end(), data.begin(), data.end());
  unsigned int sum = a + 0x02 + 0x4A;
  for (unsigned char f : fields) sum += f;
  fields.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
  Bytes reply = {0x01, a, 0x02, 0x4A};
  for (unsigned char f : fields) PushHex(reply, f);
  if (with_etx) reply.push_back(0x03);
  reply.push_back(0x04);
  return reply;
}

Bytes ScriptedPeer::Answer(const Bytes& frame) const {
  if (frame.size() == 2 && frame[0] == 0x05 && frame[1] == address_char_) {
    return {0x16, address_char_, 0x06};
  }
  if (frame.size() == 17 && frame[3] == 0x4A) {
    const Bytes f = RequestFields(frame);
    const int area = f[0];
    const int start = f[1] * 256 + f[2];
    const int count = f[3] * 256 + f[4];
    Bytes data;
    for (int i = 0; i < count; ++i) data.push_back(Register(area, start + i));
    return DataReply(address_char_, area, start, data, with_etx);
  }
  if (frame.size() == 15 && frame[3] == 0x49)
    return {static_cast<unsigned char>(ack_writes ? 0x06 : 0x15)};
  return {};
}

DeviceHarness::DeviceHarness() { device->AttachPort(port); }
DeviceHarness::~DeviceHarness() = default;

bool DeviceHarness::Configure(unsigned int data_id, const std::string& config_json) {
  return device->Init(controller, data_id, ParseJson(config_json));
}

bool DeviceHarness::Feed(const Bytes& bytes) {
  Bytes copy = bytes;  // process takes a mutable pointer
  return device->process(copy.data(), static_cast<unsigned int>(copy.size()));
}

bool DeviceHarness::RunRound(const ScriptedPeer& peer) {
  const std::size_t published_before = controller->published.size();
  device->RefreshStatus();
  for (int exchange = 0; exchange < 100; ++exchange) {
    const Bytes answer = peer.Answer(port->Last());
    if (answer.empty() || !Feed(answer)) return false;
    if (controller->published.size() > published_before) return true;
  }
  return false;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(text, value)) throw std::invalid_argument("bad JSON in test: " + text);
  return value;
}
