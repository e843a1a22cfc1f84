// The bdSeq of each new MQTT session: the next after the stored one, 255 wrapping to 0,
// stored before it is used, and the state file's text.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sparkplug_bdseq.h"
#include "temp_dir.h"

namespace {

using sparkplug::FileBdSeqStore;
using sparkplug::TakeBdSeq;

// Remembers what was saved; can be told to fail.
class MemoryStore : public sparkplug::BdSeqStore {
 public:
  // Empty means no earlier session; a test sets it directly to begin partway through the sequence.
  std::optional<std::uint64_t> stored;
  bool fail_save = false;
  // Every successful save in order, where `stored` keeps just the latest.
  std::vector<std::uint64_t> saves;

  // Having nothing stored is still a successful load: `last` comes back empty and the result is
  // true.
  bool Load(std::optional<std::uint64_t>& last, std::string&) override {
    last = stored;
    return true;
  }
  bool Save(std::uint64_t bd_seq, std::string& error) override {
    // The refusal comes before either member changes, so a failed save leaves the store as it was.
    if (fail_save) {
      error = "disk full";
      return false;
    }
    saves.push_back(bd_seq);
    stored = bd_seq;
    return true;
  }
};

TEST(BdSeq, EachSessionTakesTheNextAndStoresItFirst) {
  MemoryStore store;
  std::vector<std::uint64_t> taken;
  std::string error;
  for (int i = 0; i < 3; ++i) {
    std::uint64_t bd_seq = 99;
    ASSERT_TRUE(TakeBdSeq(store, bd_seq, error)) << error;
    taken.push_back(bd_seq);
  }
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 1, 2}));
  // Equal lists show that each number handed out was saved exactly once, in the same order.
  EXPECT_EQ(store.saves, taken);
}

TEST(BdSeq, WrapsFrom255To0) {
  MemoryStore store;
  // The first call goes from 254 to 255 and saves it; the second loads that 255 and wraps to 0.
  store.stored = 254;
  std::uint64_t a = 0, b = 0;
  std::string error;
  ASSERT_TRUE(TakeBdSeq(store, a, error));
  ASSERT_TRUE(TakeBdSeq(store, b, error));
  EXPECT_EQ(a, 255u);
  EXPECT_EQ(b, 0u);
}

TEST(BdSeq, NoneIsTakenWhenItCannotBeStored) {
  MemoryStore store;
  store.stored = 4;
  store.fail_save = true;
  std::uint64_t bd_seq = 77;
  std::string error;
  EXPECT_FALSE(TakeBdSeq(store, bd_seq, error));
  // The caller's 77 must survive: the 5 that would follow 4 is not handed out when its save fails.
  EXPECT_EQ(bd_seq, 77u);
  EXPECT_EQ(error, "disk full");
}

// A restart is a new store on the same file: it goes on from the last session's.
TEST(BdSeq, TheFileCarriesItAcrossARestart) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.File("sparkplug.state");
  std::string error;
  std::uint64_t first = 9, second = 9, third = 9;
  {
    FileBdSeqStore store(path);
    ASSERT_TRUE(TakeBdSeq(store, first, error)) << error;
    ASSERT_TRUE(TakeBdSeq(store, second, error)) << error;
  }
  FileBdSeqStore restarted(path);
  ASSERT_TRUE(TakeBdSeq(restarted, third, error)) << error;
  EXPECT_EQ((std::vector<std::uint64_t>{first, second, third}),
            (std::vector<std::uint64_t>{0, 1, 2}));
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file holds just the last number taken, not one line per session.
  EXPECT_EQ(text, "bdSeq 2\n");
}

TEST(BdSeq, AFileThatCannotBeReadIsAnErrorNotAGuess) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.File("sparkplug.state");
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // store loads it.
  std::ofstream(path) << "bdSeq 3x\n";
  FileBdSeqStore store(path);
  std::uint64_t bd_seq = 50;
  std::string error;
  EXPECT_FALSE(TakeBdSeq(store, bd_seq, error));
  EXPECT_EQ(bd_seq, 50u);
  EXPECT_EQ(error, path + ": does not hold \"bdSeq N\" with N from 0 to 255");
}

TEST(BdSeqFile, Texts) {
  // An expected -1 marks a text to be refused. One final newline may be missing, but a second one,
  // a trailing space or padding zeros are refused.
  const std::pair<const char*, long long> cases[] = {
      {"bdSeq 0\n", 0},   {"bdSeq 255\n", 255}, {"bdSeq 17", 17},   {"bdSeq 256\n", -1},
      {"bdSeq -1\n", -1}, {"bdSeq \n", -1},     {"bdseq 1\n", -1},  {"bdSeq 1\n\n", -1},
      {"", -1},           {"bdSeq 0001\n", -1}, {"bdSeq 1 \n", -1},
  };
  for (const auto& [text, expected] : cases) {
    // 1000 lies outside 0 to 255, so a parse that succeeds without setting the value is caught.
    std::uint64_t value = 1000;
    std::string error;
    const bool ok = sparkplug::ParseBdSeqFile(text, value, error);
    EXPECT_EQ(ok, expected >= 0) << text;
    if (ok) {
      EXPECT_EQ(value, static_cast<std::uint64_t>(expected)) << text;
    }
  }
  EXPECT_EQ(sparkplug::BdSeqFileText(7), "bdSeq 7\n");
}

}  // namespace
