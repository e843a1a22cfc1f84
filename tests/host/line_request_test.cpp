// The terminal settings the port asks for, checked on the flags themselves: a
// pseudo-terminal keeps neither 7 data bits nor parity, so only this shows what a real
// port is asked for.

#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <string>

#include "serial_port.h"

namespace {

// What a terminal often starts as: cooked, echoing, with both kinds of flow control,
// parity errors ignored and marked, two stop bits, odd parity and 8 bits at 38400 baud.
termios CookedTerminal() {
  termios t;
  std::memset(&t, 0, sizeof(t));
  t.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK | IGNPAR;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  t.c_lflag = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

struct RequestCase {
  const char* name;
  int baud, data_bits, parity;
  tcflag_t size;  // the CSIZE bits expected
  bool parenb, parodd;
  speed_t speed;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class LineRequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(LineRequestTable, AsksForARawLineWithTheDevicesFraming) {
  const RequestCase& c = GetParam();
  const auto request = LineRequest(CookedTerminal(), c.baud, c.data_bits, c.parity);
  ASSERT_TRUE(request.has_value());
  const termios& t = *request;
  EXPECT_EQ(t.c_cflag & CSIZE, c.size);
  EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << "one stop bit";
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "no hardware flow control";
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "no software flow control";
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u) << "no translation";
  // A character the line corrupted reaches the device as a NUL, never as another character.
  EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parenb) << "input parity checked where there is parity";
  EXPECT_EQ(t.c_iflag & IGNPAR, 0u) << "a character with a parity error is not dropped";
  EXPECT_EQ(t.c_oflag & OPOST, 0u) << "no output processing";
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u) << "raw";
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
}

INSTANTIATE_TEST_SUITE_P(
    LineRequest, LineRequestTable,
    ::testing::Values(RequestCase{"SevenEvenOne9600", 9600, 7, 2, CS7, true, false, B9600},
                      RequestCase{"SevenOddOne19200", 19200, 7, 1, CS7, true, true, B19200},
                      RequestCase{"EightNoneOne115200", 115200, 8, 0, CS8, false, false, B115200}),
    [](const ::testing::TestParamInfo<RequestCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(LineRequest, ALineWithoutParityChecksNone) {
  termios checking = CookedTerminal();
  checking.c_iflag |= INPCK;
  const auto request = LineRequest(checking, 9600, 8, 0);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->c_iflag & (INPCK | IGNPAR | PARMRK), 0u);
}

TEST(LineRequest, RefusesWhatALineCannotBeSetTo) {
  const termios t = CookedTerminal();
  EXPECT_FALSE(LineRequest(t, 9601, 7, 2)) << "no such baud rate";
  EXPECT_FALSE(LineRequest(t, 9600, 9, 2)) << "no such character size";
  EXPECT_FALSE(LineRequest(t, 9600, 7, 3)) << "no such parity";
}

}  // namespace
