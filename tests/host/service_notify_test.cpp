// What systemd is told: the status line from each device's last round, sent when it
// changes, and the watchdog fed from a timer of the loop.

#include "service_notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each entry of `answered` belongs to the name at the same index and has three states: true for
// answering, false for not answering, empty for not polled yet. With {true, false, {}, true, true,
// true, false, {}} four are true, the false ones at 1 and 6 give "b, g", and the two empty ones
// are only counted. At most five names are written out: seven silent devices give a to e "and 2
// more".
TEST(AnsweringStatus, CountsAnsweringDevicesAndNamesTheOthers) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
  struct Case {
    std::vector<std::optional<bool>> answered;
    const char* status;
  } cases[] = {
      {{{}, {}, {}, {}, {}, {}, {}, {}}, "polling 8 devices"},
      {{true, true, true, true, true, true, true, true}, "8 of 8 devices answering"},
      {{true, false, true, true, true, true, true, true},
       "7 of 8 devices answering; not answering: b"},
      {{true, false, {}, true, true, true, false, {}},
       "4 of 8 devices answering; not answering: b, g; 2 not polled yet"},
      {{false, false, false, false, false, false, false, true},
       "1 of 8 devices answering; not answering: a, b, c, d, e and 2 more"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnsweringStatus(names, c.answered), c.status);
  // One device takes the singular in both forms of the text.
  EXPECT_EQ(AnsweringStatus({"a"}, {true}), "1 of 1 device answering");
  EXPECT_EQ(AnsweringStatus({"a"}, {std::nullopt}), "polling 1 device");
}

// Only the name, the index and the cause vary between rounds, so a changed status line can come
// from nothing else.
RoundEnd End(const std::string& name, std::size_t index, RoundCause cause) {
  return RoundEnd{name, index, 1, cause, 992ms, 0.992, 30};
}

TEST(ServiceNotifier, TellsReadyThenTheStatusOnlyWhenItChanges) {
  std::vector<std::string> sent;
  const std::string a = "boiler", b = "pump";
  ServiceNotifier notifier({a, b}, [&](const std::string& m) { sent.push_back(m); });
  notifier.Ready();
  notifier.OnRoundEnd(End(a, 0, RoundCause::kCompleted));
  notifier.OnRoundEnd(End(b, 1, RoundCause::kSilence));
  notifier.OnRoundEnd(End(a, 0, RoundCause::kCompleted));    // nothing new
  // An interrupted round leaves the last known result in place: pump still counts as not
  // answering, the text stays the same and no message goes out.
  notifier.OnRoundEnd(End(b, 1, RoundCause::kInterrupted));  // a stop says nothing of it
  notifier.OnRoundEnd(End(b, 1, RoundCause::kCompleted));
  notifier.Stopping();
  // Comparing the whole list also proves that the two rounds without news sent nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "READY=1\nSTATUS=polling 2 devices",
                      "STATUS=1 of 2 devices answering; 1 not polled yet",
                      "STATUS=1 of 2 devices answering; not answering: pump",
                      "STATUS=2 of 2 devices answering",
                      "STOPPING=1",
                  }));
}

TEST(ServiceNotifier, FeedsTheWatchdogOnlyFromTheLoopsOwnTimer) {
  std::vector<std::string> sent;
  ServiceNotifier notifier({"a"}, [&](const std::string& m) { sent.push_back(m); });
  EventLoop events;
  // The feeding period is half the watchdog time, so 40 ms gives 20 ms.
  notifier.FeedWatchdog(events, 40ms);  // every 20 ms
  // The first message goes out inside FeedWatchdog itself, before the loop has run.
  EXPECT_EQ(sent, std::vector<std::string>{"WATCHDOG=1"});
  const auto start = EventLoop::Clock::now();
  while (EventLoop::Clock::now() - start < 200ms) events.RunOnce(start + 200ms);
  // 200 ms hold about ten periods of 20 ms; asking for four leaves room for a slow machine.
  EXPECT_GE(std::count(sent.begin(), sent.end(), "WATCHDOG=1"), 4)
      << "about every 20 ms while the loop runs";
  sent.clear();
  // Five periods pass without RunOnce and nothing is sent, so a loop that hangs stops feeding the
  // watchdog.
  std::this_thread::sleep_for(100ms);  // the loop makes no pass
  EXPECT_TRUE(sent.empty());
  ServiceNotifier without({"a"}, [&](const std::string& m) { sent.push_back(m); });
  // A time of zero also leaves out the immediate first message.
  without.FeedWatchdog(events, 0us);
  EXPECT_TRUE(sent.empty()) << "no watchdog asked for";
}

}  // namespace
