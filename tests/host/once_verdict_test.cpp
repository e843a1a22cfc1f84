// qrxhost --once: the verdict over the first round of every device.

#include "once_verdict.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Feeds round ends by hand to a verdict that keeps the first round of each device and asks to stop
// once it has them all, or once the stop request it wraps does. NoStop stands in for that request
// and is switched through its public flag.
class NoStop : public StopRequest {
 public:
  bool Requested() const override { return stopped; }
  bool stopped = false;
};

RoundEnd End(const std::string& name, std::size_t index, RoundCause cause) {
  return RoundEnd{name, index, 1, cause, 992ms, 0.992, 30};
}

// Rounds arrive as pump, boiler, tank, but the lines follow the order given to the constructor.
// The later success of pump does not replace its silence.
TEST(OnceVerdict, StopsWhenEveryDeviceHadItsFirstRoundAndJudgesThatOne) {
  NoStop stop;
  const std::string a = "boiler", b = "pump", c = "tank";
  OnceVerdict verdict({a, b, c}, stop);
  EXPECT_FALSE(verdict.Requested());
  verdict.OnRoundEnd(End(b, 1, RoundCause::kSilence));
  verdict.OnRoundEnd(End(a, 0, RoundCause::kCompleted));
  verdict.OnRoundEnd(End(b, 1, RoundCause::kCompleted));  // a second round is not its verdict
  EXPECT_FALSE(verdict.Requested()) << "tank has not had its round";
  verdict.OnRoundEnd(End(c, 2, RoundCause::kAnswerRefused));
  EXPECT_TRUE(verdict.Requested());
  EXPECT_FALSE(verdict.AllAnswered());
  EXPECT_EQ(verdict.Lines(),
            (std::vector<std::string>{"boiler: answered in 0.992 s", "pump: no answer (silence)",
                                      "tank: no answer (checksum)"}));
}

TEST(OnceVerdict, AllAnsweredOnlyWhenEveryDeviceCompletedAndAStopEndsItEarly) {
  NoStop stop;
  const std::string a = "boiler", b = "pump";
  OnceVerdict verdict({a, b}, stop);
  verdict.OnRoundEnd(End(a, 0, RoundCause::kCompleted));
  EXPECT_FALSE(verdict.AllAnswered());
  stop.stopped = true;
  EXPECT_TRUE(verdict.Requested()) << "a stop signal ends it too";
  EXPECT_EQ(verdict.Lines()[1], "pump: not polled (stopped first)");
  // A round that ends after the stop still counts and fills the missing place.
  verdict.OnRoundEnd(End(b, 1, RoundCause::kCompleted));
  EXPECT_TRUE(verdict.AllAnswered());
}

}  // namespace
