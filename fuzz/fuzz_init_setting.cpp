// Hands arbitrary JSON to the driver's configuration. Straight into InitSetting
// only the JSON library's own exceptions may leave; through the host's Init
// nothing leaves, and a configuration the device raised on, or an unusable
// "address", gives false with a reason in ConfigError().
//
// Input: the configuration text.

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"

namespace {

constexpr unsigned int kDataId = 4242;

enum class Address { kAbsent, kUsable, kUnusable };

// The bus address rule: a whole number from 0 to 255 when present.
Address ClassifyAddress(const Json::Value& config, unsigned int& value) {
  if (!config.isObject() || !config.isMember("address")) return Address::kAbsent;
  const Json::Value& member = config["address"];
  if (member.isNull()) return Address::kAbsent;
  if (!member.isNumeric()) return Address::kUnusable;
  const double number = member.asDouble();
  if (!(number >= 0 && number <= 255) || std::floor(number) != number) return Address::kUnusable;
  value = static_cast<unsigned int>(number);
  return Address::kUsable;
}

// True when InitSetting raised the JSON library's exception; anything else it
// throws stops the run.
bool RaisesOnInitSetting(const Json::Value& config) {
  fuzz::Probe device;
  try {
    device.InitSetting(config);
  } catch (const Json::Exception&) {
    return true;
  } catch (...) {
    fuzz::Fail("InitSetting threw something other than Json::Exception", __FILE__, __LINE__);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value config;
  std::string errors;
  try {
    if (!reader->parse(text, text + size, &config, &errors)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // nesting beyond the reader's limit
  }

  const bool raises = RaisesOnInitSetting(config);

  unsigned int address = 0;
  const Address address_kind = ClassifyAddress(config, address);
  auto controller = std::make_shared<fuzz::CheckingController>();
  fuzz::Probe device;
  bool ok = false;
  try {
    ok = device.Init(controller, kDataId, config);
  } catch (...) {
    fuzz::Fail("Init threw", __FILE__, __LINE__);
  }
  FUZZ_CHECK(ok == device.ConfigError().empty());
  if (address_kind == Address::kUnusable) {
    FUZZ_CHECK(!ok);
  } else {
    FUZZ_CHECK(ok == !raises);
  }
  if (address_kind == Address::kUsable) FUZZ_CHECK(device.Address() == address);
  if (ok) {
    const unsigned int expected_address = address_kind == Address::kUsable ? address : 5;
    FUZZ_CHECK(device.Address() == expected_address);
    FUZZ_CHECK(device.poll_frame_[0] == 0x05);
    FUZZ_CHECK(device.poll_frame_[1] == tq8031::AddressChar(expected_address));
    FUZZ_CHECK(device.DataId() == kDataId);
    FUZZ_CHECK(device.data_.data_id == kDataId);
  }
  // Nothing is published or stored while configuring.
  FUZZ_CHECK(controller->published == 0 && controller->stored == 0);

  // A child configuration takes the same path and keeps the same promise.
  fuzz::Probe child;
  bool child_ok = false;
  try {
    child_ok = child.InitV(nullptr, kDataId, config);
  } catch (...) {
    fuzz::Fail("InitV threw", __FILE__, __LINE__);
  }
  FUZZ_CHECK(child_ok == !raises);
  FUZZ_CHECK(child_ok == child.ConfigError().empty());
  return 0;
}
