/*
 * Tests an id's length, then its bytes in order, and returns the first problem as a phrase to
 * follow the id's name in a message.
 */
#include "sparkplug_ids.h"

#include <cstddef>

namespace sparkplug {

namespace {
constexpr std::size_t kMaxIdBytes = 64;
}  // namespace

std::string IdProblem(const std::string& id) {
  if (id.empty()) return "is empty";
  if (id.size() > kMaxIdBytes) return "is longer than " + std::to_string(kMaxIdBytes) + " bytes";
  for (const char c : id) {
    if (c == '/' || c == '+' || c == '#') return std::string("holds '") + c + "'";
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and be
    // taken for a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "holds a control character";
  }
  return {};
}

}  // namespace sparkplug
