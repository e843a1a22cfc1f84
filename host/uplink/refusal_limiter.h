// Refused remote requests under a bound per source and minute, so that a flood fills
// neither the audit trail nor the log: in each minute of a source the first few refusals
// are kept one by one and the first is logged; the rest are counted, and when the minute
// is over one summary says how many. Pure: the time is handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class RefusalLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::minutes(1);

  struct Decision {
    bool audit = false;  ///< keep this refusal in the audit trail
    bool log = false;    ///< give it a log line
  };
  /// A source's minute that ended with refusals counted only.
  struct Summary {
    std::string source;
    std::uint64_t not_audited = 0;  ///< refusals not kept one by one
    std::uint64_t not_logged = 0;   ///< refusals without a line of their own
  };

  /// `audited_per_window` refusals of a source are kept one by one in each minute.
  explicit RefusalLimiter(std::uint64_t audited_per_window)
      : audited_per_window_(audited_per_window) {}

  /// A refusal from `source` at `now`. Minutes that ended before it are closed first.
  Decision Note(const std::string& source, Clock::time_point now);
  /// The summaries of every minute that has ended by `now`.
  std::vector<Summary> TakeEnded(Clock::time_point now);
  /// Every minute still open closed as it stands (at a stop).
  std::vector<Summary> TakeAll();
  /// When the next minute ends; nullopt while none is open.
  std::optional<Clock::time_point> NextEnd() const;

 private:
  struct Window {
    Clock::time_point start;
    std::uint64_t audited = 0, not_audited = 0, not_logged = 0;
    bool logged = false;
  };
  void Close(std::map<std::string, Window>::iterator at, std::vector<Summary>& ended);

  std::uint64_t audited_per_window_;
  std::map<std::string, Window> windows_;  ///< by source; a source's entry lives a minute
  std::vector<Summary> ended_;             ///< closed by Note, not taken yet
};
