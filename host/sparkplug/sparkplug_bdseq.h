// The bdSeq of an edge node's MQTT sessions: each new session takes the next number, and
// the number is stored before the session uses it, so that a host that restarts never
// births under the bdSeq of the session it left (a consumer would take the old session's
// NDEATH for the new one's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sparkplug {

/// bdSeq runs from 0 to 255 and wraps.
inline constexpr std::uint64_t kBdSeqCount = 256;

/// The bdSeq after `last`, 0 when there is none.
std::uint64_t NextBdSeq(std::optional<std::uint64_t> last);

/// The state file's text: "bdSeq N\n".
std::string BdSeqFileText(std::uint64_t bd_seq);
/// Reads the state file's text; false and `error` unless it is "bdSeq N" (N from 0 to
/// 255, one line).
bool ParseBdSeqFile(const std::string& text, std::uint64_t& bd_seq, std::string& error);

/// Where the last bdSeq is kept.
class BdSeqStore {
 public:
  virtual ~BdSeqStore() = default;
  /// The last bdSeq stored, nullopt when none ever was; false and `error` when what is
  /// stored cannot be read.
  virtual bool Load(std::optional<std::uint64_t>& last, std::string& error) = 0;
  virtual bool Save(std::uint64_t bd_seq, std::string& error) = 0;
};

/// A file holding BdSeqFileText, replaced whole on each Save (no file: none stored).
class FileBdSeqStore final : public BdSeqStore {
 public:
  explicit FileBdSeqStore(std::string path) : path_(std::move(path)) {}
  bool Load(std::optional<std::uint64_t>& last, std::string& error) override;
  bool Save(std::uint64_t bd_seq, std::string& error) override;

 private:
  std::string path_;
};

/// The bdSeq of a new MQTT session: the one after the stored one, stored before it is
/// returned. False and `error` when the store cannot be read or written; no bdSeq is
/// used then.
bool TakeBdSeq(BdSeqStore& store, std::uint64_t& bd_seq, std::string& error);

}  // namespace sparkplug
