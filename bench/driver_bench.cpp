// Cost of the driver's receive and send paths on one core, with the serial line
// replaced by a fixed-buffer port and the device by a scripted peer whose
// answers are computed before timing starts.

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "block_table.h"
#include "fixed_seams.h"
#include "framing.h"
#include "mirvane_tq8031.h"
#include "scripted_peer.h"

namespace {

constexpr unsigned int kDataId = 300;
constexpr unsigned int kBusAddress = 5;  // the driver's default
constexpr std::size_t kWholeAnswer = std::numeric_limits<std::size_t>::max();
// Far more answers than a round needs (30); a runaway exchange stops here.
constexpr int kMaxAnswers = 100;
// Any code other than a control code reads back the last control's result.
constexpr int kReadBackCode = 0;

// A driver wired to a fixed port and a null controller and configured the way
// the host does it, with an empty configuration.
struct Rig {
  Rig() {
    device.AttachPort(port);
    configured = device.Init(controller, kDataId, Json::Value(Json::objectValue));
  }

  std::shared_ptr<FixedPort> port = std::make_shared<FixedPort>();
  std::shared_ptr<NullController> controller = std::make_shared<NullController>();
  Mirvane_tq8031 device;
  bool configured = false;
};

// Answers the frame the driver has just sent, and every frame it sends after
// that, until an answer draws no further frame. Returns the answers in order.
std::vector<Bytes> AnswerUntilQuiet(Rig& rig) {
  ScriptedPeer peer(kBusAddress);
  std::vector<Bytes> answers;
  for (int i = 0; i < kMaxAnswers; ++i) {
    const unsigned long writes_before = rig.port->Writes();
    Bytes answer = peer.Answer(rig.port->LastFrame(), rig.port->LastLength());
    if (answer.empty()) break;
    rig.device.process(answer.data(), static_cast<unsigned int>(answer.size()));
    answers.push_back(std::move(answer));
    if (rig.port->Writes() == writes_before) break;
  }
  return answers;
}

// Feeds every answer to process(), in chunks of at most `chunk` bytes.
void Feed(Mirvane_tq8031& device, std::vector<Bytes>& answers, std::size_t chunk) {
  for (Bytes& answer : answers) {
    unsigned char* next = answer.data();
    std::size_t left = answer.size();
    while (left > 0) {
      const std::size_t n = std::min(left, chunk);
      device.process(next, static_cast<unsigned int>(n));
      next += n;
      left -= n;
    }
  }
}

std::size_t TotalSize(const std::vector<Bytes>& frames) {
  std::size_t total = 0;
  for (const Bytes& f : frames) total += f.size();
  return total;
}

const tq8031::Block& LongestBlock() {
  return *std::max_element(
      tq8031::kBlocks.begin(), tq8031::kBlocks.end(),
      [](const tq8031::Block& a, const tq8031::Block& b) { return a.count < b.count; });
}

// One iteration is one poll round: RefreshStatus, then the 15 handshakes and
// 15 data replies fed to process(). The first round, answered live by the peer,
// records the answers and warms up the streams and the clock; only the rounds
// after it are timed and have their allocations counted.
void RunRounds(benchmark::State& state, std::size_t chunk) {
  Rig rig;
  if (!rig.configured) {
    state.SkipWithError("the device refused its configuration");
    return;
  }
  rig.device.RefreshStatus();
  std::vector<Bytes> answers = AnswerUntilQuiet(rig);
  if (rig.controller->records != 1) {
    state.SkipWithError("the scripted round did not publish a record");
    return;
  }
  const std::size_t bytes_per_round = TotalSize(answers);

  const std::size_t allocs_before = bench::Allocations();
  for (auto _ : state) {
    const bench::CountAllocations counting;
    rig.device.RefreshStatus();
    Feed(rig.device, answers, chunk);
  }
  const std::size_t allocs = bench::Allocations() - allocs_before;

  // Every timed round must have ended in a published record.
  if (rig.controller->records != 1 + state.iterations()) {
    state.SkipWithError("a timed round did not publish a record");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_round));
  state.counters["allocs_per_round"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_FullRound(benchmark::State& state) { RunRounds(state, kWholeAnswer); }
BENCHMARK(BM_FullRound);

// The same round with every answer split as a serial driver delivers it.
void BM_FullRoundChunked(benchmark::State& state) {
  RunRounds(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_FullRoundChunked)->ArgName("chunk")->Arg(8)->Arg(1);

// The check of the longest data reply (16 data bytes), its trace written to a
// null stream.
void BM_DataReplyCheck(benchmark::State& state) {
  const tq8031::Block& block = LongestBlock();
  Bytes registers;
  for (int k = 0; k < block.count; ++k) {
    registers.push_back(ScriptedPeer::Register(block.area, block.start + k));
  }
  const Bytes reply =
      DataReply(tq8031::AddressChar(kBusAddress), block.area, block.start, registers);
  std::FILE* null_trace = std::fopen("/dev/null", "w");
  if (null_trace == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const auto n = static_cast<unsigned int>(reply.size());
  unsigned char data[tq8031::kReplyDataCapacity] = {};
  if (!tq8031::CheckDataReply(reply.data(), n, data, null_trace)) {
    std::fclose(null_trace);
    state.SkipWithError("the reply failed its check");
    return;
  }
  for (auto _ : state) {
    bool accepted = tq8031::CheckDataReply(reply.data(), n, data, null_trace);
    benchmark::DoNotOptimize(accepted);
    benchmark::ClobberMemory();
  }
  std::fclose(null_trace);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["data_bytes"] = static_cast<double>(block.count);
}
BENCHMARK(BM_DataReplyCheck);

// The read request of the longest block.
void BM_BuildReadRequest(benchmark::State& state) {
  const tq8031::Block& block = LongestBlock();
  unsigned char frame[tq8031::kReadRequestSize] = {};
  unsigned char* out = frame;
  for (auto _ : state) {
    tq8031::BuildReadRequest(out, kBusAddress, block.area, block.start, block.count);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildReadRequest);

// One control write per iteration: the set-value request (code 310, JSON
// parsed), the handshake, the ACK of the write, and the read-back of the result.
void BM_ControlWrite(benchmark::State& state) {
  Rig rig;
  if (!rig.configured) {
    state.SkipWithError("the device refused its configuration");
    return;
  }
  const std::string request = R"({"signal_id":"150800310010","SetValue":"7"})";
  const int request_len = static_cast<int>(request.size());
  int result = 0;
  int ret_len = 0;
  auto read_back = [&] {
    result = 0;
    rig.device.DeviceIoControl(kReadBackCode, nullptr, 0, &result, sizeof(result), ret_len);
    return result;
  };

  // The first exchange, answered live, records the answers.
  rig.device.DeviceIoControl(Mirvane_tq8031::kSetValueControl, request.data(), request_len, &result,
                             sizeof(result), ret_len);
  std::vector<Bytes> answers = AnswerUntilQuiet(rig);
  if (read_back() != 1) {
    state.SkipWithError("the scripted write was not acknowledged");
    return;
  }

  long refused = 0;
  const std::size_t allocs_before = bench::Allocations();
  for (auto _ : state) {
    const bench::CountAllocations counting;
    rig.device.DeviceIoControl(Mirvane_tq8031::kSetValueControl, request.data(), request_len,
                               &result, sizeof(result), ret_len);
    Feed(rig.device, answers, kWholeAnswer);
    if (read_back() != 1) ++refused;
  }
  const std::size_t allocs = bench::Allocations() - allocs_before;
  if (refused != 0) {
    state.SkipWithError("a timed write was not acknowledged");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TotalSize(answers)));
  state.counters["allocs_per_exchange"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ControlWrite);

}  // namespace
