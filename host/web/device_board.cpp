/*
 * Keeps one entry per device, in the order the constructor was given them, and that position is
 * the index the Note calls use. Rounds drive the state, its cause and the counters, while records
 * only replace the stored bytes. Readers get references into the same entries, so nothing here
 * locks.
 */
#include "device_board.h"

#include <utility>

const char* BoardStateName(BoardState state) {
  switch (state) {
    case BoardState::kStarting:
      return "starting";
    case BoardState::kAnswering:
      return "answering";
    case BoardState::kNotAnswering:
      return "not answering";
    case BoardState::kGivenUp:
      return "given up";
  }
  // Reached only by a value outside the enumerators.
  return "starting";
}

DeviceBoard::DeviceBoard(std::vector<BoardDevice> devices) {
  entries_.reserve(devices.size());
  for (BoardDevice& d : devices) {
    BoardEntry e;
    e.device = std::move(d);
    entries_.push_back(std::move(e));
  }
}

void DeviceBoard::NoteRound(std::size_t index, bool completed, const std::string& cause,
                            bool given_up, double now) {
  // An unknown index is ignored, so a stray report cannot write past the entries.
  if (index >= entries_.size()) return;
  BoardEntry& e = entries_[index];
  e.last_round = now;
  ++e.changes;
  if (completed) {
    ++e.rounds_completed;
    Enter(e, BoardState::kAnswering, "", now);
    return;
  }
  ++e.rounds_abandoned;
  // A device that keeps failing stays "not answering" since its first failure; the cause
  // is the latest one's.
  Enter(e, given_up ? BoardState::kGivenUp : BoardState::kNotAnswering, cause, now);
}

void DeviceBoard::NoteRecord(std::size_t index, int record_id, const unsigned char* bytes,
                             std::size_t len, double now) {
  if (index >= entries_.size() || (bytes == nullptr && len > 0)) return;
  // The record is created once and then reused, which lets its byte buffer be refilled in place.
  if (!entries_[index].record) entries_[index].record.emplace();
  BoardRecord& r = *entries_[index].record;
  r.time = now;
  r.record_id = record_id;
  r.bytes.assign(bytes, bytes + len);  // keeps its capacity from one record to the next
}

void DeviceBoard::Enter(BoardEntry& e, BoardState state, const std::string& why, double now) {
  // Failures at 100, 110 and 120 leave the start at 100 while the cause is replaced each time.
  if (e.state != state) {
    e.state = state;
    e.since = now;
  }
  e.why = why;
}

const BoardEntry* DeviceBoard::Find(const std::string& name) const {
  for (const BoardEntry& e : entries_) {
    if (e.device.name == name) return &e;
  }
  return nullptr;
}

std::optional<double> DeviceBoard::LastRoundAge(const BoardEntry& entry, double now) {
  if (!entry.last_round) return std::nullopt;
  const double age = now - *entry.last_round;
  // A clock set back between the round and the question would give a negative age; it reads as 0.
  return age < 0 ? 0 : age;
}
