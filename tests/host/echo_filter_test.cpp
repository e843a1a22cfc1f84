// The echo filter as a table: what was sent, the chunks the line handed back, and what
// is handed on and dropped. No terminal involved.

#include "echo_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table. handed_on needs exactly one entry per chunk, with "" where the filter
// holds everything back, because the two lists are compared whole. dropped is the total after the
// last chunk.
struct EchoCase {
  const char* name;
  std::string sent;  ///< empty: no echo awaited
  std::vector<std::string> chunks;
  // Must be at least as long as the longest chunk, which is copied into a buffer of this size.
  std::size_t cap;                     ///< the read buffer's size
  std::vector<std::string> handed_on;  ///< per chunk, with what HandOut gives after it
  std::uint64_t dropped;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class EchoFilterTable : public ::testing::TestWithParam<EchoCase> {};

// Feeds each chunk through Filter, which rewrites the buffer in place and returns how many bytes
// remain for the reader, then empties HandOut before the next chunk.
TEST_P(EchoFilterTable, HandsOnAllButTheWholeEcho) {
  const EchoCase& c = GetParam();
  EchoFilter filter;
  filter.Expect(reinterpret_cast<const unsigned char*>(c.sent.data()), c.sent.size());
  std::vector<std::string> handed_on;
  for (const std::string& chunk : c.chunks) {
    // A fresh buffer per chunk: bytes of an earlier chunk can come back only if the filter kept
    // its own copy.
    std::vector<unsigned char> buf(c.cap);
    std::copy(chunk.begin(), chunk.end(), buf.begin());
    const std::size_t n = filter.Filter(buf.data(), chunk.size(), buf.size());
    std::string out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // Bytes that do not fit wait in the filter. With a cap of 2, "PQ" is held, then "Zb" shows it
    // was no echo, and the four bytes "PQZb" have to leave through a two-byte buffer in several
    // steps.
    while (filter.HasBytesToHand()) {
      const std::size_t more = filter.HandOut(buf.data(), buf.size());
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(more));
    }
    handed_on.push_back(out);
  }
  EXPECT_EQ(handed_on, c.handed_on);
  EXPECT_EQ(filter.Dropped(), c.dropped);
}

// Bytes count as dropped only once the echo is complete: "PQx" against "PQR" drops none and hands
// on all three. After one whole echo the filter awaits nothing, so "PQPQ" loses its first two
// bytes and keeps the last two.
INSTANTIATE_TEST_SUITE_P(
    EchoFilter, EchoFilterTable,
    ::testing::Values(
        EchoCase{"NoEchoAwaited", "", {"abc"}, 16, {"abc"}, 0},
        EchoCase{"EchoThenAnswerInOneChunk", "PQ", {"PQab"}, 16, {"ab"}, 2},
        EchoCase{"EchoSplitOverChunks", "PQR", {"P", "QR", "a"}, 16, {"", "", "a"}, 3},
        EchoCase{"NoEchoButTheAnswerBeginsLikeTheRequest", "PQR", {"PQx"}, 16, {"PQx"}, 0},
        EchoCase{
            "HeldBytesComeBackWhenALaterChunkDiffers", "PQR", {"PQ", "Zb"}, 16, {"", "PQZb"}, 0},
        EchoCase{"TheFirstByteDiffers", "PQ", {"ab"}, 16, {"ab"}, 0},
        EchoCase{"TheAnswerAfterAWholeEcho", "PQ", {"PQ", "ok"}, 16, {"", "ok"}, 2},
        EchoCase{"HeldBytesMoreThanTheBufferHolds", "PQR", {"PQ", "Zb"}, 2, {"", "PQZb"}, 0},
        EchoCase{"OnlyTheEchoOnce", "PQ", {"PQPQ"}, 16, {"PQ"}, 2}),
    [](const ::testing::TestParamInfo<EchoCase>& param_info) {
      // Becomes part of the test's name, so the row names have to be unique and free of blanks and
      // punctuation.
      return std::string(param_info.param.name);
    });

// Two of three awaited bytes have come back, which leaves one pending. Forget counts those two as
// dropped instead of handing them on.
TEST(EchoFilter, ForgettingDropsWhatCameBackAndAwaitsNothing) {
  EchoFilter filter;
  const unsigned char sent[] = {'P', 'Q', 'R'};
  filter.Expect(sent, sizeof(sent));
  unsigned char buf[8] = {'P', 'Q'};
  EXPECT_EQ(filter.Filter(buf, 2, sizeof(buf)), 0u);
  EXPECT_EQ(filter.Pending(), 1u);
  filter.Forget();
  EXPECT_EQ(filter.Dropped(), 2u);
  EXPECT_EQ(filter.Pending(), 0u);
  // The very byte that would have completed the echo; it must now pass as ordinary input.
  buf[0] = 'R';
  EXPECT_EQ(filter.Filter(buf, 1, sizeof(buf)), 1u) << "nothing is awaited any more";
}

}  // namespace
