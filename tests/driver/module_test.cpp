// The built module, loaded with dlopen as the host loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "device_harness.h"
#include "provider.h"
#include "qrx_spdevice.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Module : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(QRX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

  static ProviderList Providers() {
    auto get = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
    if (get == nullptr) throw std::runtime_error("no get_providers");
    return get();
  }
  static std::unique_ptr<QRXSPDevice> Create() {
    const ProviderList providers = Providers();
    auto* provider = dynamic_cast<QRXSPDeviceProvider*>(providers.at(0).get());
    if (provider == nullptr) throw std::runtime_error("not a serial device provider");
    return std::unique_ptr<QRXSPDevice>(provider->create());
  }

  static void* handle_;
};

void* Module::handle_ = nullptr;

TEST_F(Module, EachCallGivesItsOwnProvider) {
  ProviderList first = Providers();
  ProviderList second = Providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_EQ(first[0].use_count(), 1) << "the module keeps no copy";
  first.clear();
  auto* provider = dynamic_cast<QRXSPDeviceProvider*>(second[0].get());
  ASSERT_NE(provider, nullptr);
  std::unique_ptr<QRXSPDevice> device(provider->create());
  EXPECT_EQ(device->DeviceType(), "mirvane_tq8031");
}

TEST_F(Module, CreatesIndependentDevicesWithTheLineDefaults) {
  auto a = Create();
  auto b = Create();
  ASSERT_NE(a.get(), b.get());
  for (QRXSPDevice* d : {a.get(), b.get()}) {
    EXPECT_EQ(d->DeviceType(), "mirvane_tq8031");
    EXPECT_EQ(d->BaudRate(), 9600);
    EXPECT_EQ(d->DataBits(), 7);
    EXPECT_EQ(d->Address(), 5u);
    EXPECT_EQ(d->PortOption(), 2);
    EXPECT_EQ(d->DataId(), 0u);
    int out = 0, len = 0;
    EXPECT_EQ(d->DeviceIoControl(0, nullptr, 0, &out, 4, len), 0);
    EXPECT_EQ(out, -1) << "no control result yet";
  }
  EXPECT_THROW(a->Get_Value(0, "x"), std::out_of_range);
}

TEST_F(Module, RunsAFullRoundAndAControl) {
  auto device = Create();
  auto port = std::make_shared<RecordingPort>();
  auto controller = std::make_shared<RecordingController>();
  device->AttachPort(port);
  ASSERT_TRUE(device->Init(controller, 300, ParseJson(R"({"address": 5})")));
  ScriptedPeer peer;
  CaptureStdout();
  device->RefreshStatus();
  for (int exchange = 0; exchange < 30 && controller->published.empty(); ++exchange) {
    Bytes answer = peer.Answer(port->Last());
    ASSERT_TRUE(device->process(answer.data(), static_cast<unsigned int>(answer.size())));
  }
  GetCapturedStdout();
  ASSERT_EQ(controller->published.size(), 1u);
  EXPECT_EQ(controller->published[0].record_id, 5112);
  EXPECT_EQ(controller->published[0].bytes.size(), 187u);
  EXPECT_EQ(controller->history.size(), 1u);

  const std::string request = R"({"signal_id": "140800280010"})";
  int out = 0, len = 0;
  EXPECT_EQ(
      device->DeviceIoControl(320, request.data(), static_cast<int>(request.size()), &out, 4, len),
      0);
  EXPECT_EQ(out, 1);
  Bytes handshake = {0x16, 0x25, 0x06}, ack = {0x06};
  EXPECT_TRUE(device->process(handshake.data(), 3));
  EXPECT_EQ(port->Last(), HexBytes("01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"));
  EXPECT_FALSE(device->process(ack.data(), 1));
  EXPECT_EQ(device->DeviceIoControl(0, nullptr, 0, &out, 4, len), 0);
  EXPECT_EQ(out, 1);
}

// A host that hands every chunk to process, as the controller's does, passes on a stray
// ACK behind a refusal; the refused write must still read back as refused.
TEST_F(Module, ARefusalFollowedByAStrayAckReadsBackRefused) {
  auto device = Create();
  auto port = std::make_shared<RecordingPort>();
  device->AttachPort(port);
  ASSERT_TRUE(device->Init(std::make_shared<RecordingController>(), 300, ParseJson("{}")));
  const std::string request = R"({"signal_id": "150800310010", "SetValue": "25"})";
  int out = 0, len = 0;
  ASSERT_EQ(
      device->DeviceIoControl(310, request.data(), static_cast<int>(request.size()), &out, 4, len),
      0);
  Bytes handshake = {0x16, 0x25, 0x06}, refusal = {0x15}, stray_ack = {0x06};
  ASSERT_TRUE(device->process(handshake.data(), 3));
  EXPECT_EQ(port->Last(), HexBytes("01 25 02 49 30 35 30 30 30 32 31 39 37 30 03"));
  EXPECT_FALSE(device->process(refusal.data(), 1));
  EXPECT_FALSE(device->process(stray_ack.data(), 1));
  EXPECT_EQ(device->DeviceIoControl(0, nullptr, 0, &out, 4, len), 0);
  EXPECT_EQ(out, 3);
}

TEST_F(Module, AConfigurationItCannotReadIsAnErrorForTheHost) {
  auto device = Create();
  auto controller = std::make_shared<RecordingController>();
  CaptureStdout();
  EXPECT_FALSE(device->Init(controller, 1, ParseJson(R"({"appSetting": {"b_mode": [1]}})")));
  GetCapturedStdout();
  EXPECT_NE(device->ConfigError().find("cannot read its configuration"), std::string::npos);
}

TEST_F(Module, ReloadsACachedRecord) {
  auto device = Create();
  auto controller = std::make_shared<RecordingController>();
  ASSERT_TRUE(device->Init(controller, 300, Json::Value(Json::objectValue)));
  const std::string cached(187, '\x11');
  CaptureStdout();
  EXPECT_TRUE(device->LoadFromCache(cached));
  EXPECT_FALSE(device->LoadFromCache(std::string(188, '\x11')));
  GetCapturedStdout();
  ASSERT_EQ(controller->published.size(), 1u);
  EXPECT_EQ(controller->published[0].bytes[0], 0x11);
}

}  // namespace
