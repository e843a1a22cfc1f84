// The host side of the framework: the time value, integer texts, and what the
// serial device does with its port and receive buffer.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <thread>

#include "device_harness.h"
#include "leading_int.h"
#include "qrx_time.h"

namespace {

// 2026 is 0x07EA, or 7 * 256 + 234, so the low byte 0xEA comes before 0x07; the remaining fields
// take one byte each.
TEST(HostTime, LaysOutYearLowFirstThenMonthDayHourMinuteSecond) {
  const boost::posix_time::ptime t(boost::gregorian::date(2026, 12, 18),
                                   boost::posix_time::time_duration(13, 45, 9));
  const ttime_t bytes = get_ttime(t);
  EXPECT_EQ(bytes, (ttime_t{0xEA, 0x07, 12, 18, 13, 45, 9}));
  EXPECT_EQ(get_ttime(boost::posix_time::ptime()), ttime_t{}) << "not a date: zeros";
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit. The sign must touch its digits, so "- 1" gives 0. -2147483648 is still exact; one further
// saturates.
TEST(LeadingInt, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"42", 42},
               {"  -17abc", -17},
               {"\t\n+8", 8},
               {"", 0},
               {"x1", 0},
               {"- 1", 0},
               {"2147483647", INT_MAX},
               {"2147483648", INT_MAX},
               {"-2147483648", INT_MIN},
               {"-2147483649", INT_MIN},
               {"999999999999999999999999", INT_MAX},
               {"007", 7}};
  for (const Case& c : cases) EXPECT_EQ(qrx::LeadingIntSaturating(c.text), c.value) << c.text;
}

// The byte can't be taken from the saturated value: 2^64 + 45 would stop at INT_MAX, whose low
// byte is 255, where 45 is wanted. Negative numbers wrap upwards, so -255 gives 1.
TEST(LeadingInt, LowByteIsExactModulo256) {
  struct Case {
    const char* text;
    int byte;
  } cases[] = {{"300", 44},
               {"-1", 255},
               {"256", 0},
               {"-256", 0},
               {"-255", 1},
               {"12.7", 12},
               {"", 0},
               {"  +255", 255},
               {"18446744073709551661", 45},  // 2^64 + 45
               {"-18446744073709551617", 255}};
  for (const Case& c : cases) EXPECT_EQ(qrx::LeadingIntLowByte(c.text), c.byte) << c.text;
}

class SerialDevice : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the port's counters checked below never
  // carry over from another test.
  DeviceHarness h;
};

TEST_F(SerialDevice, ResetEndsTheExchangeAndEmptiesTheBuffer) {
  h.device->RefreshStatus();
  EXPECT_TRUE(h.device->IsProcessing());
  h.Feed({0x16});
  EXPECT_EQ(h.device->ReceivedLength(), 1u);
  // The qualified name calls the base class's version, even where the harness's device overrides
  // it.
  h.device->QRXSPDevice::Reset();
  EXPECT_EQ(h.device->ReceivedLength(), 0u);
  EXPECT_FALSE(h.device->IsProcessing());
}

TEST_F(SerialDevice, RoundsAndControlsBeginWithAnEmptyBufferAndNoStaleInput) {
  h.Feed({0x01, 0x02});
  EXPECT_TRUE(h.device->QRXSPDevice::RefreshStatus());
  EXPECT_EQ(h.device->ReceivedLength(), 0u);
  EXPECT_EQ(h.port->discards, 1);
  // Filled again, since the round above emptied the buffer and OpenPort would otherwise have
  // nothing to clear.
  h.Feed({0x01, 0x02});
  EXPECT_TRUE(h.device->OpenPort());
  EXPECT_EQ(h.device->ReceivedLength(), 0u);
  EXPECT_EQ(h.port->discards, 2);
}

TEST_F(SerialDevice, AClosedPortIsReopenedWhenARoundBegins) {
  h.port->open = false;
  EXPECT_TRUE(h.device->QRXSPDevice::RefreshStatus());
  EXPECT_EQ(h.port->opens, 1);
  h.port->open = false;
  h.port->opens_succeed = false;
  // With the port refusing to open, the base class reports the failure, and the send after it must
  // leave no frame on the port.
  EXPECT_FALSE(h.device->QRXSPDevice::RefreshStatus());
  EXPECT_FALSE(h.device->QRXSPDevice::SendData(h.device->poll_frame_, 2));
  EXPECT_TRUE(h.port->frames.empty());
}

TEST(SerialDeviceWithoutPort, SendsNothingAndSaysSo) {
  Tq8031Probe device;
  EXPECT_FALSE(device.QRXSPDevice::SendData(device.poll_frame_, 2));
  EXPECT_FALSE(device.OpenPort());
  EXPECT_TRUE(device.RefreshStatus()) << "the driver's RefreshStatus returns 1 regardless";
}

TEST_F(SerialDevice, StallsWhenAnOpenExchangeHearsNothing) {
  h.device->SetStallLimit(std::chrono::milliseconds(0));
  EXPECT_FALSE(h.device->IsStalled()) << "no exchange, no stall";
  h.device->RefreshStatus();
  // Lets measurable time pass, so that the silence exceeds the zero limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(h.device->IsStalled());
  // The limit is compared when IsStalled is asked: raising it ends the stall with the same
  // exchange still open.
  h.device->SetStallLimit(std::chrono::hours(1));
  EXPECT_FALSE(h.device->IsStalled());
}

TEST(Controller, AGoneControllerMakesPublishingFailQuietly) {
  DeviceHarness h;
  ASSERT_TRUE(h.Configure(1));
  h.controller.reset();
  ::testing::internal::CaptureStdout();
  // Must return normally with the controller gone; its output is captured and dropped, not
  // checked.
  h.device->RoundDone();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(h.device->SendSP(5112, nullptr, 0, false));
  // A failed publish leaves the device's data valid.
  EXPECT_TRUE(h.device->DataValid());
}

}  // namespace
