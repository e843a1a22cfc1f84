/*
 * Numbers MQTT sessions from 0 to 255 and keeps the last number in a one-line text file. TakeBdSeq
 * runs the whole path: Load reads and parses the file, NextBdSeq steps the number, Save replaces
 * the file, and only then does the caller get it. A missing file starts the count at 0, while an
 * unreadable or malformed one is an error, not a fresh start.
 */
#include "sparkplug_bdseq.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_guard.h"

namespace sparkplug {

namespace {

constexpr const char* kKey = "bdSeq ";
// The longest text written, "bdSeq 255" and its newline, takes 10 bytes, so a larger file than
// this is not one of ours.
constexpr std::uint64_t kMaxStateFileBytes = 64;

}  // namespace

std::uint64_t NextBdSeq(std::optional<std::uint64_t> last) {
  // After 255 comes (255 + 1) % 256 = 0.
  return last ? (*last + 1) % kBdSeqCount : 0;
}

std::string BdSeqFileText(std::uint64_t bd_seq) {
  return kKey + std::to_string(bd_seq % kBdSeqCount) + "\n";
}

bool ParseBdSeqFile(const std::string& text, std::uint64_t& bd_seq, std::string& error) {
  const std::string key(kKey);
  std::string digits = text.compare(0, key.size(), key) == 0 ? text.substr(key.size()) : "";
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  // At most three digits reach std::stoull, so it cannot throw. Malformed text becomes 256, which
  // lets the one range test below refuse it together with numbers such as 300.
  const bool well_formed = !digits.empty() && digits.size() <= 3 &&
                           digits.find_first_not_of("0123456789") == std::string::npos;
  const std::uint64_t value = well_formed ? std::stoull(digits) : kBdSeqCount;
  if (value >= kBdSeqCount) {
    error = "does not hold \"bdSeq N\" with N from 0 to 255";
    return false;
  }
  bd_seq = value;
  return true;
}

bool FileBdSeqStore::Load(std::optional<std::uint64_t>& last, std::string& error) {
  last.reset();
  struct stat info {};
  // lstat looks at the link itself, so a dangling symbolic link does not count as "none stored"
  // but goes on to the read.
  if (lstat(path_.c_str(), &info) != 0 && errno == ENOENT) return true;
  std::string text, why;
  if (!ReadBoundedFile(path_, kMaxStateFileBytes, text, why)) {
    error = path_ + ": " + why;
    return false;
  }
  std::uint64_t value = 0;
  if (!ParseBdSeqFile(text, value, why)) {
    error = path_ + ": " + why;
    return false;
  }
  last = value;
  return true;
}

bool FileBdSeqStore::Save(std::uint64_t bd_seq, std::string& error) {
  std::string why;
  if (!ReplaceFile(path_, BdSeqFileText(bd_seq), why)) {
    error = path_ + ": " + why;
    return false;
  }
  return true;
}

bool TakeBdSeq(BdSeqStore& store, std::uint64_t& bd_seq, std::string& error) {
  std::optional<std::uint64_t> last;
  if (!store.Load(last, error)) return false;
  const std::uint64_t next = NextBdSeq(last);
  // Saving comes before the assignment: if it fails, bd_seq is untouched and no session starts
  // under a number that was not recorded.
  if (!store.Save(next, error)) return false;
  bd_seq = next;
  return true;
}

}  // namespace sparkplug
