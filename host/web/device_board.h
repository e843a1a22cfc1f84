// What the web console shows of each device: its state as the poll loop's rounds tell it
// (starting, answering, not answering since when and why, given up), its last round and
// its counters. Pure: every call is handed the time, so it is tested without a clock.
// The event loop thread's only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// A device as the site file places it.
struct BoardDevice {
  std::string name;
  std::string port;  ///< the port path the device names
  std::string line;  ///< the path of the line it shares (its first device's port)
  double timeout_s = 0;
  double interval_s = 0;
};

enum class BoardState { kStarting, kAnswering, kNotAnswering, kGivenUp };

/// The state's word in the API ("starting", "answering", "not answering", "given up").
const char* BoardStateName(BoardState state);

/// A device's last record, as published.
struct BoardRecord {
  double time = 0;  ///< seconds since 1970 when it was published
  int record_id = 0;
  std::vector<unsigned char> bytes;
};

struct BoardEntry {
  BoardDevice device;
  BoardState state = BoardState::kStarting;
  std::optional<double> since;       ///< seconds since 1970 when it entered the state
  std::string why;                   ///< the abandon cause while not answering or given up
  std::optional<double> last_round;  ///< seconds since 1970 when its last round ended
  std::uint64_t rounds_completed = 0;
  std::uint64_t rounds_abandoned = 0;
  std::uint64_t changes = 0;          ///< bumped on every change, for those who watch the board
  std::optional<BoardRecord> record;  ///< the last record published; none before the first
};

class DeviceBoard {
 public:
  explicit DeviceBoard(std::vector<BoardDevice> devices);

  /// Round of device `index` ended at `now` (seconds since 1970): completed, or abandoned
  /// for `cause` (the loop's cause word); `given_up` when the loop polls it no more.
  void NoteRound(std::size_t index, bool completed, const std::string& cause, bool given_up,
                 double now);

  /// Device `index` published a record at `now`; it replaces the one before.
  void NoteRecord(std::size_t index, int record_id, const unsigned char* bytes, std::size_t len,
                  double now);

  const std::vector<BoardEntry>& Entries() const { return entries_; }
  /// The entry by name; null when there is none.
  const BoardEntry* Find(const std::string& name) const;
  /// Seconds since the device's last round at `now`; none before its first.
  static std::optional<double> LastRoundAge(const BoardEntry& entry, double now);

 private:
  void Enter(BoardEntry& e, BoardState state, const std::string& why, double now);

  std::vector<BoardEntry> entries_;
};
