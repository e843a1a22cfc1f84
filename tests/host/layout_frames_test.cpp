// The layout file beside the module describes what the module actually does: the
// module is loaded as the host loads it, polls one round against a scripted peer, and
// every read request it sends and every byte it stores is compared with the file.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "device_harness.h"
#include "module_loader.h"
#include "register_map.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct ReadRequest {
  int area, start, count;
};

int Nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A read request is SOH, address, STX, 'J', six hexadecimal pairs (area, start high and
// low, count high and low, checksum) and ETX; the checksum makes the byte sum zero.
bool DecodeReadRequest(const Bytes& frame, ReadRequest& request) {
  if (frame.size() != 17 || frame[0] != 0x01 || frame[2] != 0x02 || frame[3] != 'J' ||
      frame[16] != 0x03) {
    return false;
  }
  int fields[6];
  unsigned int sum = frame[1] + 0x02u + 'J';
  for (int i = 0; i < 6; ++i) {
    const int high = Nibble(frame[4 + 2 * i]), low = Nibble(frame[5 + 2 * i]);
    if (high < 0 || low < 0) return false;
    fields[i] = high * 16 + low;
    sum += static_cast<unsigned int>(fields[i]);
  }
  if ((sum & 0xFF) != 0) return false;
  request = {fields[0], fields[1] * 256 + fields[2], fields[3] * 256 + fields[4]};
  return true;
}

TEST(LayoutFile, MatchesTheFramesTheModuleSendsAndWhereItStoresTheirBytes) {
  std::ifstream file(QRX_LAYOUT_FILE);
  std::ostringstream text;
  text << file.rdbuf();
  regmap::RecordLayout layout;
  std::string error;
  ASSERT_TRUE(regmap::ParseLayout(text.str(), layout, error)) << error;

  auto module = LoadedModule::Load(QRX_MODULE_PATH, error);
  ASSERT_NE(module, nullptr) << error;
  ModuleDevice made = ModuleDevice::Create(module, error);
  ASSERT_NE(made.device, nullptr) << error;
  auto port = std::make_shared<RecordingPort>();
  auto controller = std::make_shared<RecordingController>();
  made.device->AttachPort(port);
  ASSERT_TRUE(made.device->Init(controller, 300, Json::Value(Json::objectValue)));
  const ScriptedPeer peer;
  CaptureStdout();
  made.device->RefreshStatus();
  for (int exchange = 0; exchange < 100 && controller->published.empty(); ++exchange) {
    Bytes answer = peer.Answer(port->Last());
    if (answer.empty()) break;
    made.device->process(answer.data(), static_cast<unsigned int>(answer.size()));
  }
  GetCapturedStdout();
  ASSERT_EQ(controller->published.size(), 1u);

  std::vector<ReadRequest> requests;
  for (const Bytes& frame : port->frames) {
    ReadRequest r{};
    if (frame.size() == 17 && DecodeReadRequest(frame, r)) requests.push_back(r);
  }
  ASSERT_EQ(requests.size(), layout.blocks.size());
  const PublishedRecord& record = controller->published[0];
  EXPECT_EQ(record.record_id, layout.record_id);
  ASSERT_EQ(record.bytes.size(), layout.size);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const regmap::LayoutBlock& block = layout.blocks[i];
    SCOPED_TRACE("step " + std::to_string(block.step));
    EXPECT_EQ(requests[i].area, block.area);
    EXPECT_EQ(requests[i].start, block.start);
    EXPECT_EQ(requests[i].count, block.count);
    for (int k = 0; k < block.count; ++k) {
      EXPECT_EQ(record.bytes.at(block.offset + static_cast<std::size_t>(k)),
                ScriptedPeer::Register(block.area, block.start + k))
          << "register " << block.start + k;
    }
  }
}

}  // namespace
