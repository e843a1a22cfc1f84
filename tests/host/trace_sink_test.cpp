// The stream the module's trace goes to when nothing would see it: it takes no output and
// fails nothing else; and /dev/null is told from other descriptors.

#include "trace_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(TraceSink, TheDroppingStreamTakesNoOutputAndFlushesCleanly) {
  std::FILE* sink = OpenDroppingStream();
  ASSERT_NE(sink, nullptr);
  EXPECT_LT(std::fprintf(sink, "sum is %x\n", 0x2a), 0);
  EXPECT_EQ(std::fputs("here 1\n", sink), EOF);
  EXPECT_EQ(std::fputc('x', sink), EOF);
  EXPECT_EQ(std::fflush(sink), 0);
  EXPECT_EQ(std::fclose(sink), 0);
}

TEST(TraceSink, OnlyDevNullIsTheNullDevice) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  EXPECT_TRUE(IsNullDevice(null_fd));
  ::close(null_fd);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(IsNullDevice(pipe_fds[1]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  const int zero_fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);  // another character device
  ASSERT_GE(zero_fd, 0);
  EXPECT_FALSE(IsNullDevice(zero_fd));
  ::close(zero_fd);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsNullDevice(fileno(file)));
  std::fclose(file);
  EXPECT_FALSE(IsNullDevice(-1));
}

}  // namespace
