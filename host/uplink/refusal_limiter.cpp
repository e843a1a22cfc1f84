/*
 * Counts refusals per source in one-minute windows and turns the counts into summaries. Note
 * closes ended windows of its source into ended_, then decides on the new refusal; TakeEnded and
 * TakeAll hand that list over together with the windows they close themselves. Close either erases
 * a window without counts or replaces it with the following minute's.
 */
#include "refusal_limiter.h"

// A minute that ends with counted refusals opens the next one at once, its line already
// used by the summary: a steady flood gives one line a minute, never two close together.
void RefusalLimiter::Close(std::map<std::string, Window>::iterator at,
                           std::vector<Summary>& ended) {
  const Window w = at->second;
  if (w.not_audited == 0 && w.not_logged == 0) {
    windows_.erase(at);
    return;
  }
  ended.push_back(Summary{at->first, w.not_audited, w.not_logged});
  at->second = Window{w.start + kWindow, 0, 0, 0, true};
}

RefusalLimiter::Decision RefusalLimiter::Note(const std::string& source, Clock::time_point now) {
  auto at = windows_.find(source);
  // Runs at most twice: a window from 0 s with counts, seen at 130 s, becomes one from 60 s with
  // zero counts, so the second pass erases it and a fresh one starts at 130 s.
  while (at != windows_.end() && now - at->second.start >= kWindow) {
    Close(at, ended_);
    at = windows_.find(source);
  }
  if (at == windows_.end()) at = windows_.emplace(source, Window{now, 0, 0, 0, false}).first;
  Window& w = at->second;
  Decision d;
  d.audit = w.audited < audited_per_window_;
  if (d.audit) {
    ++w.audited;
  } else {
    ++w.not_audited;
  }
  d.log = !w.logged;
  if (d.log) {
    w.logged = true;
  } else {
    ++w.not_logged;
  }
  return d;
}

std::vector<RefusalLimiter::Summary> RefusalLimiter::TakeEnded(Clock::time_point now) {
  std::vector<Summary> ended;
  ended.swap(ended_);
  std::vector<std::string> sources;
  // The names are copied first because Close may erase the entry that an iterator over the map
  // stands on.
  for (const auto& entry : windows_) sources.push_back(entry.first);
  for (const std::string& source : sources) {
    for (auto at = windows_.find(source); at != windows_.end() && now - at->second.start >= kWindow;
         at = windows_.find(source)) {
      Close(at, ended);
    }
  }
  return ended;
}

std::vector<RefusalLimiter::Summary> RefusalLimiter::TakeAll() {
  std::vector<Summary> ended;
  ended.swap(ended_);
  for (const auto& [source, w] : windows_) {
    if (w.not_audited > 0 || w.not_logged > 0) {
      ended.push_back(Summary{source, w.not_audited, w.not_logged});
    }
  }
  windows_.clear();
  return ended;
}

std::optional<RefusalLimiter::Clock::time_point> RefusalLimiter::NextEnd() const {
  std::optional<Clock::time_point> next;
  for (const auto& entry : windows_) {
    const auto end = entry.second.start + kWindow;
    if (!next || end < *next) next = end;
  }
  return next;
}
