// The built module, loaded with dlopen as the host loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "device_harness.h"
#include "provider.h"
#include "qrx_spdevice.h"
#include "record_blocks.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Drives the driver through its shared library: the suite opens the library, get_providers yields
// a provider list, and its first entry creates the devices under test. Devices are fed bytes by
// hand through process while a recording port and controller keep what they send and publish, so
// no serial line is needed. The tests cover defaults, a whole polling round, control writes and
// their result codes, padded replies, configuration errors and the record cache. The library
// handle is shared by the whole suite, and providers and devices must be gone before it is closed,
// because their code lives in the library.
class Module : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the undefined functions at load time, so a missing symbol fails here with
    // dlerror's text and not in the middle of a test. RTLD_LOCAL keeps the library's symbols out
    // of the lookup for libraries loaded later.
    handle_ = dlopen(QRX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle_ != nullptr) dlclose(handle_);
    // Cleared so that a derived suite, which inherits this set-up and tear-down and runs them
    // again for itself, starts without a stale handle.
    handle_ = nullptr;
  }

  // Looks up the entry point anew on each call. Failures are thrown because the ASSERT macros need
  // a function returning void; GoogleTest reports the exception as a failure of the running test.
  static ProviderList Providers() {
    auto get = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
    if (get == nullptr) throw std::runtime_error("no get_providers");
    return get();
  }
  // The provider list is local and dies on return, so the device handed out outlives the provider
  // that made it. Ownership of the raw pointer from create passes to the caller's unique_ptr.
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
  // Destroys the first provider before the second is used, which shows that the two share no state
  // that dies with either.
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
    // Control code 0 with no input asks for the result of the last control. It returns 0 even when
    // there is none, and the answer itself goes to out.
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
  // A round takes 30 answers, a handshake and a data reply for each of 15 steps, so the bound is
  // just enough. It also ends the loop if the record is never published.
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
  // The value is already 1 when the request has been taken, before a byte of the write has been
  // exchanged.
  EXPECT_EQ(out, 1);
  Bytes handshake = {0x16, 0x25, 0x06}, ack = {0x06};
  EXPECT_TRUE(device->process(handshake.data(), 3));
  EXPECT_EQ(port->Last(), HexBytes("01 25 02 49 31 30 30 30 30 30 30 31 37 46 03"));
  // An ACK to a write ends the exchange, and process returns false for it although the write
  // succeeded. The outcome has to be read back with control code 0, as the next call does.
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
  // SetValue arrives as text: "25" is 0x19, so the frame expected below carries the pairs 05 00 02
  // 19 and the checksum 0x100 - (0x70 + 0x05 + 0x02 + 0x19) = 0x70.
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
  // The accepted write in the round test reads back as 1. Here the refusal's 3 must survive the
  // ACK that came after it.
  EXPECT_EQ(out, 3);
}

struct PaddedReply {
  const char* name;
  Bytes reply;  // the answer to step 31's read of area 5 from 25, 15 registers
};

void PrintTo(const PaddedReply& c, std::ostream* os) { *os << c.name; }

// Pairs that are no hexadecimal digits decode as 0 and leave a right sum right.
Bytes Padded(Bytes reply, int pairs) {
  // Two characters make a pair. The reply must end in ETX and EOT: without the ETX, the insertion
  // point two bytes from the end would fall inside the checksum pair.
  const Bytes pad(2 * static_cast<std::size_t>(pairs), 'Z');
  reply.insert(reply.end() - 2, pad.begin(), pad.end());  // before ETX and EOT
  return reply;
}

// Register values unlike the peer's, so that a stored byte of them would show.
Bytes Foreign(std::size_t n) {
  // Counts up from 0xA0, so 14 bytes run from 0xA0 to 0xAD.
  Bytes data;
  for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<unsigned char>(0xA0 + i));
  return data;
}

// Inherits the loading of the library from Module and adds the parameter. As a suite of its own it
// opens the library again.
class ModulePaddedReply : public Module, public ::testing::WithParamInterface<PaddedReply> {};

// A reply short of its block, padded to the block's length with pairs that are no digits,
// keeps a right checksum; taken, it would store its checksum and zeros as registers.
TEST_P(ModulePaddedReply, IsRefusedAndNothingOfItIsStored) {
  auto device = Create();
  auto port = std::make_shared<RecordingPort>();
  auto controller = std::make_shared<RecordingController>();
  device->AttachPort(port);
  ASSERT_TRUE(device->Init(controller, 300, ParseJson(R"({"address": 5})")));
  ScriptedPeer peer;
  CaptureStdout();
  device->RefreshStatus();
  for (int answer = 0; answer < 3; ++answer) {  // step 30 whole, then step 31's handshake
    Bytes bytes = peer.Answer(port->Last());
    ASSERT_TRUE(device->process(bytes.data(), static_cast<unsigned int>(bytes.size())));
  }
  // The peer has answered one read so far, that of step 30. The frame now last on the port is step
  // 31's read request, which the padded reply pretends to answer.
  ASSERT_EQ(peer.reads.back(), (PeerRead{5, 1, 14}));
  const Bytes request = port->Last();
  Bytes reply = GetParam().reply;
  const bool taken = device->process(reply.data(), static_cast<unsigned int>(reply.size()));
  GetCapturedStdout();
  EXPECT_FALSE(taken) << "refused like a short reply";
  EXPECT_EQ(port->Last(), request) << "the round goes no further";

  // A new round after the refusal has to run to its end. It reads step 31's block again, and those
  // registers must appear in the record as the peer gave them.
  CaptureStdout();
  device->RefreshStatus();
  for (int exchange = 0; exchange < 30 && controller->published.empty(); ++exchange) {
    Bytes bytes = peer.Answer(port->Last());
    ASSERT_TRUE(device->process(bytes.data(), static_cast<unsigned int>(bytes.size())));
  }
  GetCapturedStdout();
  ASSERT_EQ(controller->published.size(), 1u) << "only the next round's record";
  const RecordBlock& block = kRecordBlocks[1];
  ASSERT_EQ(block.step, 31);
  for (int k = 0; k < block.count; ++k) {
    EXPECT_EQ(controller->published[0].bytes.at(block.offset + static_cast<unsigned>(k)),
              ScriptedPeer::Register(5, 25 + k))
        << "register " << 25 + k;
  }
}

// All three replies have 16 pairs behind the header, the length of 15 data pairs and a checksum: 3
// + 1 + 12, 14 + 1 + 1 and 15 + 1. Length and sum therefore look right, and the characters that
// are no digits must give them away.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModulePaddedReply,
    ::testing::Values(
        // 01 25 02 'J', pairs 05 00 19 00 0F, data 11 22 33, checksum FC (0x25 + 0x02 + 0x4A
        // + 0x05 + 0x19 + 0x0F + 0x11 + 0x22 + 0x33 = 0x104), twelve pairs "ZZ", ETX, EOT.
        PaddedReply{"ThreeOfFifteenPaddedWithTwelvePairs",
                    Padded(HexBytes("01 25 02 4A 30 35 30 30 31 39 30 30 30 46 31 31 32 32 33 33"
                                    " 46 43 03 04"),
                           12)},
        PaddedReply{"OneShortPaddedWithOnePair",
                    Padded(DataReply(0x25, 5, 25, Foreign(14), true), 1)},
        PaddedReply{"WholeButANulForADigit",
                    [] {
                      Bytes reply = DataReply(0x25, 5, 25, Bytes(15, 0x00), true);
                      // Four leading bytes and five header pairs put the first data pair at
                      // indexes 14 and 15. A '0' followed by a byte that is no digit still decodes
                      // as 0, so the value and the sum stay the same.
                      reply[4 + 2 * 5 + 1] = 0x00;  // the low digit of the first register
                      return reply;
                    }()}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Module, AConfigurationItCannotReadIsAnErrorForTheHost) {
  auto device = Create();
  auto controller = std::make_shared<RecordingController>();
  CaptureStdout();
  // b_mode is given as an array. Init must answer with false and leave the reason in ConfigError,
  // without letting an exception out to the host.
  EXPECT_FALSE(device->Init(controller, 1, ParseJson(R"({"appSetting": {"b_mode": [1]}})")));
  GetCapturedStdout();
  EXPECT_NE(device->ConfigError().find("cannot read its configuration"), std::string::npos);
}

TEST_F(Module, ReloadsACachedRecord) {
  auto device = Create();
  auto controller = std::make_shared<RecordingController>();
  ASSERT_TRUE(device->Init(controller, 300, Json::Value(Json::objectValue)));
  // 187 bytes is the exact record size; the 188 bytes tried below are refused and publish nothing.
  const std::string cached(187, '\x11');
  CaptureStdout();
  EXPECT_TRUE(device->LoadFromCache(cached));
  EXPECT_FALSE(device->LoadFromCache(std::string(188, '\x11')));
  GetCapturedStdout();
  ASSERT_EQ(controller->published.size(), 1u);
  // The cached bytes are published as they are: the first is still 0x11, where a polled record for
  // Init's 300 starts with 0x2C.
  EXPECT_EQ(controller->published[0].bytes[0], 0x11);
}

}  // namespace
