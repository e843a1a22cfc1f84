// Writes the seed files of fuzz_process, fuzz_control and fuzz_init_setting under
// the directory given as the only argument (normally fuzz/corpus). The encodings
// are the ones the targets read; see the comment at the top of each target.
//
// Usage: fuzz_make_seeds DIR

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block_table.h"
#include "process_ops.h"
#include "scripted_peer.h"

namespace {

using namespace fuzz::ops;
using tq8031::Block;
using tq8031::kBlocks;

constexpr unsigned char kAddressChar = 0x25;  // address 5

const Bytes kReadRequest30 = {0x01, 0x25, 0x02, 0x4A, 0x30, 0x35, 0x30, 0x30, 0x30,
                              0x31, 0x30, 0x30, 0x30, 0x45, 0x37, 0x42, 0x03};
// 19 bytes long; the cuts at 7 and 12 below fall inside it.
const Bytes kDataReply44 = {0x01, 0x25, 0x02, 0x4A, 0x31, 0x30, 0x30, 0x30, 0x30, 0x30,
                            0x30, 0x30, 0x30, 0x31, 0x30, 0x37, 0x37, 0x37, 0x04};
const Bytes kHandshakeFrame = {0x16, kAddressChar, 0x06};
const Bytes kAck = {0x06};

// Fills the block with seed, seed + 3, seed + 6 and so on, modulo 256: seed 17 gives 17, 20, 23.
// The leading :: is needed to reach the frame builder outside this namespace, which this
// function's own name hides.
Bytes DataReply(const Block& block, unsigned char seed, bool etx) {
  Bytes data;
  for (int i = 0; i < block.count; ++i) data.push_back(static_cast<unsigned char>(seed + i * 3));
  return ::DataReply(kAddressChar, block.area, block.start, data, etx);
}

// Joins the parts in order. A braced list such as {kRefresh} becomes a part of its own, so
// operations can be spelled beside built ones.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// fuzz_process: a kFeed operation carrying `bytes`.
Bytes Feed(const Bytes& bytes) {
  Bytes op = {kFeed};
  // 255 marks the long form, so a payload of exactly 255 bytes must use it as well: FF 00 FF. A
  // 300-byte payload starts FF 01 2C. The length has 16 bits, so callers stay at or below 65535.
  if (bytes.size() < 0xFF) {
    op.push_back(static_cast<unsigned char>(bytes.size()));
  } else {
    op.push_back(0xFF);
    op.push_back(static_cast<unsigned char>(bytes.size() >> 8));
    op.push_back(static_cast<unsigned char>(bytes.size() & 0xFF));
  }
  op.insert(op.end(), bytes.begin(), bytes.end());
  return op;
}

// fuzz_process: a kControl operation with a raw code selector and text.
Bytes Control(unsigned char selector, const std::string& text) {
  // The length is a single byte, so text may have at most 255 characters. Selectors that are 2
  // modulo 4 don't fit this helper, because a 32-bit code would have to follow the selector.
  Bytes op = {kControl, selector, static_cast<unsigned char>(text.size())};
  op.insert(op.end(), text.begin(), text.end());
  return op;
}

// Set by main before any seed is written; Write and the seed functions build their paths from it.
std::string dir_root;
// Counts failed directories and files. Writing goes on after a failure, and main turns a nonzero
// count into exit code 1.
int failures = 0;

// Creates one level, so a parent must be made before its subdirectories. A path that exists
// already is no failure.
void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    ++failures;
  }
}

// The directory of target must exist by now. The result of fclose counts too, because buffered
// bytes may fail to reach the disk only then.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string path = dir_root + "/" + target + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr ||
      (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ++failures;
  }
}

// n must not exceed bytes.size(), as the end iterator is computed without a check.
Bytes Prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Each seed is a two-byte header, checksum mode and address, followed by operations from
// process_ops.h.
void ProcessSeeds() {
  const std::string t = "fuzz_process";
  MakeDir(dir_root + "/" + t);
  const Bytes plain = {0x00, 0x05};   // checksums as built, address 5
  const Bytes fixing = {0x01, 0x05};  // checksums rewritten, address 5

  // The whole file is 00 05, 03 for the refresh, then 00 03 16 25 06: a feed of three bytes.
  Write(t, "handshake", Cat({plain, {kRefresh}, Feed(kHandshakeFrame)}));
  // The cut is made before Feed adds the length, so the operation stays well formed, with length
  // 2, and just the device's answer is short.
  Write(t, "handshake_truncated", Cat({plain, {kRefresh}, Feed(Prefix(kHandshakeFrame, 2))}));
  Write(t, "read_request_echo",
        Cat({plain, {kRefresh}, Feed(kHandshakeFrame), Feed(kReadRequest30)}));
  Write(t, "data_reply_example",
        Cat({plain, {kRefresh}, Feed(kHandshakeFrame), Feed(kDataReply44)}));
  Write(t, "data_reply_truncated",
        Cat({plain, {kRefresh}, Feed(kHandshakeFrame), Feed(Prefix(kDataReply44, 12))}));
  // The same 19 bytes as in data_reply_example, delivered in two feeds of 7 and 12.
  Write(t, "data_reply_split",
        Cat({plain,
             {kRefresh},
             Feed(kHandshakeFrame),
             Feed(Prefix(kDataReply44, 7)),
             Feed(Bytes(kDataReply44.begin() + 7, kDataReply44.end()))}));

  // A whole round answered frame by frame; the last answer is the example reply.
  Bytes round = Cat({plain, {kRefresh}});
  // Stops one short of the last block, which kDataReply44 answers below. Odd blocks are built with
  // etx set and even ones without, so a single round has both frame endings. The data seed is i *
  // 17 modulo 256.
  for (std::size_t i = 0; i + 1 < kBlocks.size(); ++i) {
    round = Cat({round, Feed(kHandshakeFrame),
                 Feed(DataReply(kBlocks[i], static_cast<unsigned char>(i * 17), i % 2 == 1))});
  }
  round = Cat({round, Feed(kHandshakeFrame), Feed(kDataReply44)});
  Write(t, "full_round", round);
  // These two cut the seed file itself, not an answer, so an operation may end early. In the
  // second, the last feed announces 19 bytes and 14 are left.
  Write(t, "full_round_truncated_a", Prefix(round, round.size() / 3));
  Write(t, "full_round_truncated_b", Prefix(round, round.size() - 5));

  // Two whole rounds back to back, with different pattern and ETX bytes.
  Write(t, "round_op", Cat({plain, {kRound, 0x33, 0x01}, {kRound, 0x00, 0x00}}));
  Write(t, "built_replies",
        Cat({fixing,
             {kRefresh, kHandshake, 0x00, kDataReply, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
              13, 14},
             {kHandshake, 0x00, kDataReply, 0x01 | 0x08, 9, 8, 7, 6, 5, 4,
              3,          2,    1,          0,           1, 2, 3, 4, 5, 20}}));
  // Here the acknowledgement goes in as an ordinary feed, while write_refused sends its 0x15
  // through kWriteAnswer, so both ways of answering a write are seeded.
  Write(t, "write_ack", Cat({plain, {kKnownControl, 2, 0}, Feed(kHandshakeFrame), Feed(kAck)}));
  Write(t, "write_refused",
        Cat({plain,
             {kKnownControl, 0, 42},
             Feed(kHandshakeFrame),
             {kWriteAnswer, 0x15},
             Control(3, "")}));
  // SetValue appears once as a string and once as a number. Selector 0 stands for code 310,
  // selector 1 for 320, and 3 is passed as the code itself.
  Write(t, "control_texts",
        Cat({plain, Control(0, "{\"signal_id\":\"150800310010\",\"SetValue\":\"12\"}"),
             Control(0, "{\"signal_id\":\"150800340010\",\"SetValue\":7}"),
             Control(1, "{\"signal_id\":\"140800280010\"}"),
             Control(1, "{\"signal_id\":\"140800300010\"}"), Control(3, "")}));
  Write(t, "control_truncated", Cat({plain, Control(0, "{\"signal_id\":\"1508003100")}));

  // Mode bit 0 means 187 bytes without a length field, so the data follows the mode byte directly.
  Bytes cache = {kLoadCache, 0x01};
  for (int i = 0; i < 187; ++i) cache.push_back(static_cast<unsigned char>(i));
  Write(t, "load_cache", Cat({plain, cache}));
  // With mode 0 a 16-bit length comes first: 00 05, then the five bytes.
  Write(t, "load_cache_short", Cat({plain, {kLoadCache, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}}));
  // The length 0x1001 makes this 4097 copies of 0x30 from a four-byte operation.
  Write(t, "overflow",
        Cat({plain, {kRefresh}, Feed(kHandshakeFrame), {kFeedFill, 0x10, 0x01, 0x30}}));
}

// fuzz_control: one control call with an exact text and a 4-byte output.
Bytes Call(unsigned char selector, const std::string& text, unsigned char out_mode = 0) {
  // The length byte limits text to 255 characters. The third byte stays 0 here; the seeds with a
  // length that disagrees with their text, or with a null text, put another value there and are
  // spelled out by hand.
  Bytes op = {0x00, selector, 0x00, static_cast<unsigned char>(text.size())};
  op.insert(op.end(), text.begin(), text.end());
  op.push_back(out_mode);
  return op;
}

void ControlSeeds() {
  const std::string t = "fuzz_control";
  MakeDir(dir_root + "/" + t);
  // The header is the address alone, without the checksum byte that fuzz_process seeds begin with.
  const Bytes address = {0x05};
  const std::string set2 = "{\"signal_id\":\"150800310010\",\"SetValue\":\"12\"}";
  const std::string set5 = "{\"signal_id\":\"150800340010\",\"SetValue\":-3}";
  const std::string on = "{\"signal_id\":\"140800280010\"}";
  const std::string off = "{\"signal_id\":\"140800300010\"}";
  Write(t, "set_value", Cat({address, Call(0, set2), Call(3, "")}));
  Write(t, "set_value_5", Cat({address, Call(0, set5)}));
  // This seed and the next differ in the switch text and in the answer byte, 0x06 against 0x15.
  Write(t, "switch_on_ack", Cat({address, Call(1, on), {0x07, 0x06}, Call(3, "")}));
  Write(t, "switch_off_refused", Cat({address, Call(1, off), {0x07, 0x15}, Call(3, "")}));
  // The selectors are swapped on purpose: the set-value text goes with selector 1 and the switch
  // text with selector 0.
  Write(t, "wrong_code", Cat({address, Call(1, set2), Call(0, on)}));
  // The length byte matches the shortened text, so the JSON ends early but the operation doesn't.
  Write(t, "not_json", Cat({address, Call(0, "{\"signal_id\":")}));
  // 20 bytes are the address, four bytes of call header and 15 of the 44 text bytes, so the length
  // byte promises more than follows.
  Write(t, "truncated", Prefix(Cat({address, Call(0, set2)}), 20));
  Write(t, "comments", Cat({address, Call(1, "/* on */ {\"signal_id\":\"140800280010\"} // x")}));
  // A shorter in_len than the text, a null text with a length, and a short output.
  Write(t, "short_in_len",
        Cat({address,
             {0x00, 0x00, 0x01, static_cast<unsigned char>(set2.size())},
             Text(set2),
             {20, 0x00}}));
  Write(t, "null_in", Cat({address, {0x00, 0x01, 0x03, 0x00, 0x10, 0x00}}));
  Write(t, "small_out", Cat({address, Call(0, set2, 4), {0x02}}));
  Write(t, "negative_lengths",
        Cat({address, {0x00, 0x00, 0x02, 0x02, '{', '}', 0x80, 0x00, 0x02, 0x00, 0x01}}));
}

// These files are bare JSON text, with no header or operation bytes around it.
void InitSettingSeeds() {
  const std::string t = "fuzz_init_setting";
  MakeDir(dir_root + "/" + t);
  // The two entries differ on purpose: ID is a string in one and a number in the other, and the
  // second leaves out NMAlarmID and SignalNumber.
  const std::string thresholds =
      "{\"address\":5,\"appSetting\":{\"b_mode\":\"3\"},\"thresholdSetting\":{\"temp\":"
      "{\"SignalName\":\"Temperature\",\"NMAlarmID\":\"0123\",\"ID\":\"7\",\"SignalNumber\":\"1\"},"
      "\"fan\":{\"SignalName\":\"Fan\",\"ID\":8}}}";
  Write(t, "empty_object", Text("{}"));
  Write(t, "address", Text("{\"address\":7}"));
  // 256 is the first value that no longer fits in one byte.
  Write(t, "address_out_of_range", Text("{\"address\":256}"));
  Write(t, "address_text", Text("{\"address\":\"5\"}"));
  Write(t, "address_fraction", Text("{\"address\":4.5}"));
  // b_mode is a number here, an array in the next seed and a string in thresholds.
  Write(t, "mode_1", Text("{\"appSetting\":{\"b_mode\":1}}"));
  Write(t, "mode_array", Text("{\"appSetting\":{\"b_mode\":[3]}}"));
  Write(t, "thresholds", Text(thresholds));
  Write(t, "thresholds_truncated", Text(thresholds.substr(0, thresholds.size() / 2)));
  // An array stands where the other threshold seeds have an object keyed by name.
  Write(t, "thresholds_array",
        Text("{\"appSetting\":{\"b_mode\":3},\"thresholdSetting\":[{\"SignalName\":\"a\"}]}"));
  Write(t, "not_object", Text("[1,2]"));
  Write(t, "comment", Text("// device\n{\"address\":5 /* default */}"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Must precede the seed functions, which use dir_root, and the root directory must exist before
  // MakeDir adds the target directories under it.
  dir_root = argv[1];
  MakeDir(dir_root);
  ProcessSeeds();
  ControlSeeds();
  InitSettingSeeds();
  return failures == 0 ? 0 : 1;
}
