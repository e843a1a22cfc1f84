// Fault triggers: their text form and when each kind fires.

#include "faults.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using namespace tq8031sim;

// A field the kind does not use is expected to be 0, so each row also pins what the parser leaves
// there: "nth:7" must give rate 0 and step 7.
struct TriggerCase {
  const char* text;
  Trigger::Kind kind;
  double rate;
  std::uint64_t step;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TriggerCase; without it a failing case prints as raw bytes.
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.text; }

class GoodTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(GoodTrigger, Parses) {
  const TriggerCase& c = GetParam();
  const auto trigger = ParseTrigger(c.text);
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(trigger) << c.text;
  EXPECT_EQ(trigger->kind, c.kind);
  EXPECT_DOUBLE_EQ(trigger->rate, c.rate);
  EXPECT_EQ(trigger->step, c.step);
  EXPECT_EQ(ParseTrigger(TriggerText(*trigger))->kind, c.kind) << "text form reads back";
}

using K = Trigger::Kind;
INSTANTIATE_TEST_SUITE_P(Cases, GoodTrigger,
                         ::testing::Values(TriggerCase{"never", K::kNever, 0, 0},
                                           TriggerCase{"always", K::kAlways, 0, 0},
                                           TriggerCase{"rate:0", K::kRate, 0, 0},
                                           TriggerCase{"rate:1", K::kRate, 1, 0},
                                           TriggerCase{"rate:0.25", K::kRate, 0.25, 0},
                                           TriggerCase{"rate:.5", K::kRate, 0.5, 0},
                                           TriggerCase{"rate:5e-2", K::kRate, 0.05, 0},
                                           TriggerCase{"nth:1", K::kNth, 0, 1},
                                           TriggerCase{"nth:7", K::kNth, 0, 7},
                                           TriggerCase{"every:3", K::kEvery, 0, 3}));

class BadTrigger : public ::testing::TestWithParam<const char*> {};

TEST_P(BadTrigger, IsRefused) { EXPECT_FALSE(ParseTrigger(GetParam()).has_value()); }

// Mostly near misses of accepted forms: a rate outside 0 to 1, a sign, a space, trailing text,
// wrong case, a zero step. The long nth value has 23 digits, more than the 64-bit step can hold.
INSTANTIATE_TEST_SUITE_P(Cases, BadTrigger,
                         ::testing::Values("", "sometimes", "rate:", "rate:1.5", "rate:-0.1",
                                           "rate:nan", "rate:inf", "rate:0.5x", "rate: 0.5",
                                           "rate:+0.5", "nth:0", "nth:", "nth:-1", "nth:1.0",
                                           "nth:99999999999999999999999", "every:0", "every:x",
                                           "Always", "always ", "nth:3:4"));

// Which of the first `occasions` occasions fire, 1-based.
std::vector<std::uint64_t> FiringOccasions(const Trigger& trigger, std::uint64_t occasions,
                                           std::uint64_t seed = 1) {
  FaultSettings settings;
  settings.seed = seed;
  settings[Fault::kDelay] = trigger;
  FaultInjector injector(settings);
  std::vector<std::uint64_t> fired;
  // Counting from 1 lines the recorded numbers up with the steps, so Nth(3) yields {3}. Fires
  // advances the occasion count, so call it exactly once per round.
  for (std::uint64_t i = 1; i <= occasions; ++i) {
    if (injector.Fires(Fault::kDelay)) fired.push_back(i);
  }
  // EXPECT is needed here since ASSERT macros only compile in functions returning void.
  EXPECT_EQ(injector.Occasions(Fault::kDelay), occasions);
  EXPECT_EQ(injector.Injected(Fault::kDelay), fired.size());
  return fired;
}

using Occasions = std::vector<std::uint64_t>;

TEST(FaultInjector, StepTriggersFireOnTheirOccasions) {
  EXPECT_EQ(FiringOccasions(Trigger::Never(), 10), Occasions{});
  EXPECT_EQ(FiringOccasions(Trigger::Always(), 4), (Occasions{1, 2, 3, 4}));
  EXPECT_EQ(FiringOccasions(Trigger::Nth(3), 10), Occasions{3});
  EXPECT_EQ(FiringOccasions(Trigger::Nth(11), 10), Occasions{});
  EXPECT_EQ(FiringOccasions(Trigger::Every(3), 10), (Occasions{3, 6, 9}));
  EXPECT_EQ(FiringOccasions(Trigger::Every(1), 3), (Occasions{1, 2, 3}));
}

TEST(FaultInjector, RatesFireAtAboutTheirProbabilityAndRepeatPerSeed) {
  EXPECT_TRUE(FiringOccasions(Trigger::Rate(0.0), 1000).empty());
  EXPECT_EQ(FiringOccasions(Trigger::Rate(1.0), 1000).size(), 1000u);
  // The expected count is 4000 * 0.25 = 1000 with a standard deviation of about 27, so the bounds
  // of 200 either way leave room for another seed or generator.
  const auto quarter = FiringOccasions(Trigger::Rate(0.25), 4000);
  EXPECT_GT(quarter.size(), 800u);
  EXPECT_LT(quarter.size(), 1200u);
  // Each call builds a new injector, so equal lists show that the choices depend on the seed and
  // not on earlier runs.
  EXPECT_EQ(quarter, FiringOccasions(Trigger::Rate(0.25), 4000));
  EXPECT_NE(quarter, FiringOccasions(Trigger::Rate(0.25), 4000, 2));
}

TEST(FaultInjector, FaultsDoNotDisturbEachOthersRandomChoices) {
  FaultSettings alone;
  alone[Fault::kGarbage] = Trigger::Rate(0.5);
  FaultSettings together = alone;
  together[Fault::kSilent] = Trigger::Rate(0.5);
  FaultInjector a(alone);
  FaultInjector b(together);
  for (int i = 0; i < 500; ++i) {
    // The result is dropped on purpose: the extra draw would shift the kGarbage choices of b if
    // both faults shared one random sequence.
    b.Fires(Fault::kSilent);
    ASSERT_EQ(a.Fires(Fault::kGarbage), b.Fires(Fault::kGarbage)) << i;
  }
}

}  // namespace
