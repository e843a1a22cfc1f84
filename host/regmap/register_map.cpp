/*
 * Reads two JSON texts, a record layout and a register map, checks them against each other, and
 * turns raw records into named engineering values and text. ParseLayout must come first, because
 * RegisterMap::Parse uses the layout to find the record byte behind each register an entry takes.
 * Those byte positions are stored in the entries, so decoding needs only the map and a record of
 * the same id and size. RecordValues shares a map and keeps one number per entry, which it writes
 * as JSON or CSV in map order. Parsing stops at the first fault with a message, and the caller's
 * object is replaced only when the whole text has been accepted.
 */
#include "register_map.h"

#include <json/reader.h>
#include <json/value.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "json_text.h"
#include "numbers.h"

namespace regmap {

namespace {

constexpr int kMaxArea = 255;         // one field byte on the line
constexpr int kMaxAddress = 65535;    // two field bytes on the line
constexpr std::size_t kMaxName = 64;  // a CSV column and a JSON key
// Far more read steps than a poll round has; bounds the check of every pair of blocks.
constexpr Json::ArrayIndex kMaxBlocks = 1024;

using detail::OnlyKnownMembers;

// With failIfExtra, text after the root value is an error, and with rejectDupKeys a repeated key
// is refused instead of one value silently replacing the other.
bool ParseJson(const std::string& text, Json::Value& root, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  // NaN and Infinity are read, so that the check of the entry can name them.
  builder["allowSpecialFloats"] = true;
  return detail::ParseJsonText(text, builder, root, error);
}

// A number written 5.0 counts as whole and is read as 5, while 5.5, true and anything beyond 64
// bits are refused. `out` may already hold the value when the range test fails, so it counts only
// on true.
bool WholeNumber(const Json::Value& v, long long low, long long high, long long& out) {
  if (v.isBool() || !v.isIntegral() || !v.isInt64()) return false;
  out = v.asInt64();
  return out >= low && out <= high;
}

// Reads member `key` of `object` as a whole number from `low` to `high`.
bool ReadWhole(const Json::Value& object, const char* key, long long low, long long high,
               long long& out, std::string& error) {
  // Looking up an absent key in a const object gives a null value, so a missing member and an
  // explicit null are treated alike. `object` must already be known to be a JSON object.
  const Json::Value& v = object[key];
  if (v.isNull()) {
    error = std::string("needs \"") + key + "\"";
    return false;
  }
  if (!WholeNumber(v, low, high, out)) {
    error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
  }
  return true;
}

// ---- layout -------------------------------------------------------------------------

bool ReadLayoutBlock(const Json::Value& b, std::size_t record_size, LayoutBlock& block,
                     std::string& error) {
  // This must precede the member reads, since JsonCpp's lookup by key is meant for objects.
  if (!b.isObject()) {
    error = "must be an object";
    return false;
  }
  long long step = 0, area = 0, start = 0, count = 0, offset = 0;
  // The order of reads matters: the limit of "count" uses `start`, and the limit of "offset" uses
  // `count`. With start 65530 the count may be 1 to 6; with a 40-byte record and count 10 the
  // offset may be 0 to 30. So no block runs past the last address or the end of the record, which
  // decoding relies on to stay inside the record.
  if (!OnlyKnownMembers(b, {"step", "area", "start", "count", "offset"}, error) ||
      !ReadWhole(b, "step", 0, std::numeric_limits<int>::max(), step, error) ||
      !ReadWhole(b, "area", 0, kMaxArea, area, error) ||
      !ReadWhole(b, "start", 0, kMaxAddress, start, error) ||
      !ReadWhole(b, "count", 1, kMaxAddress + 1 - start, count, error) ||
      !ReadWhole(b, "offset", 0, static_cast<long long>(record_size) - count, offset, error)) {
    return false;
  }
  block = {static_cast<int>(step), static_cast<int>(area), static_cast<int>(start),
           static_cast<int>(count), static_cast<std::size_t>(offset)};
  return true;
}

// The ranges are half-open, so neighbours do not overlap: 5 to 15 and 15 to 20 give 15 < 15, which
// is false.
bool Overlap(long long a0, long long a1, long long b0, long long b1) { return a0 < b1 && b0 < a1; }

// Compares each block with the ones before it. Distinct record bytes mean that no two registers
// are stored in one place, and distinct registers mean that BlockOf has at most one answer.
// Messages count blocks from 1, the earlier one first.
bool CheckLayoutBlocks(const std::vector<LayoutBlock>& blocks, std::string& error) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const LayoutBlock& a = blocks[i];
      const LayoutBlock& b = blocks[j];
      const long long a_end = static_cast<long long>(a.offset) + a.count;
      const long long b_end = static_cast<long long>(b.offset) + b.count;
      if (Overlap(static_cast<long long>(a.offset), a_end, static_cast<long long>(b.offset),
                  b_end)) {
        error = "blocks " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                " share record bytes";
        return false;
      }
      if (a.area == b.area && Overlap(a.start, a.start + a.count, b.start, b.start + b.count)) {
        error = "blocks " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                " read the same registers of area " + std::to_string(a.area);
        return false;
      }
    }
  }
  return true;
}

// ---- map entries --------------------------------------------------------------------

struct TypeName {
  // The spelling in the map text, also used in messages and listings.
  const char* name;
  ValueType type;
  // Registers taken, one byte each; also the number of record bytes Gather joins.
  int size;
  bool ordered;  // has a byte order
};

// FindType and NameOf both search this table, so a new ValueType needs a row here as well as a
// case in RawValue. The list of types in ReadType's message is written out separately.
constexpr TypeName kTypes[] = {
    {"u8", ValueType::kU8, 1, false},     {"i8", ValueType::kI8, 1, false},
    {"u16", ValueType::kU16, 2, true},    {"i16", ValueType::kI16, 2, true},
    {"u32", ValueType::kU32, 4, true},    {"i32", ValueType::kI32, 4, true},
    {"f32", ValueType::kF32, 4, true},    {"bit", ValueType::kBit, 1, false},
    {"bits", ValueType::kBits, 1, false},
};

const TypeName* FindType(const std::string& name) {
  for (const TypeName& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

const char* NameOf(ValueType type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "?";
}

// The permitted characters are what let Json and the CSV methods write names without escaping or
// quoting. Allowing a quote, comma or backslash here would break their output.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The columns the history listing has before the values.
bool TakenByListing(const std::string& name) {
  for (const char* column : {"id", "time", "data_id", "record_id", "hex"}) {
    if (name == column) return true;
  }
  return false;
}

// An absent or null member leaves `out` as it was, so the entry keeps its default.
bool ReadText(const Json::Value& entry, const char* key, std::string& out, std::string& error) {
  const Json::Value& v = entry[key];
  if (v.isNull()) return true;
  if (!v.isString()) {
    error = std::string("\"") + key + "\" must be a text";
    return false;
  }
  out = v.asString();
  return true;
}

// Optional like ReadText: absent or null keeps the value already in `out`. Whole numbers pass too,
// since isDouble accepts integers. The finite test is where NaN and Infinity, let through by the
// parser, are refused.
bool ReadFinite(const Json::Value& entry, const char* key, double& out, std::string& error) {
  const Json::Value& v = entry[key];
  if (v.isNull()) return true;
  if (!v.isDouble() || v.isBool() || !std::isfinite(v.asDouble())) {
    error = std::string("\"") + key + "\" must be a finite number";
    return false;
  }
  out = v.asDouble();
  return true;
}

// Sets the type and size that ReadBits, ReadWritable, ReadDeadband and Locate depend on, so it has
// to run before them.
bool ReadType(const Json::Value& entry, RegisterEntry& e, std::string& error) {
  const Json::Value& v = entry["type"];
  if (!v.isString()) {
    error = v.isNull() ? "needs \"type\"" : "\"type\" must be a text";
    return false;
  }
  const TypeName* type = FindType(v.asString());
  if (type == nullptr) {
    error = "has an unknown type \"" + v.asString() +
            "\" (one of u8, i8, u16, i16, u32, i32, f32, bit, bits)";
    return false;
  }
  e.type = type->type;
  e.size = type->size;
  const Json::Value& order = entry["order"];
  // A one-byte type refuses "order" instead of ignoring it; the entry's order then stays at its
  // default, which has no effect on a single byte.
  if (!type->ordered) {
    if (!order.isNull()) {
      error = std::string("\"order\" means nothing for type ") + type->name;
      return false;
    }
    return true;
  }
  // There is no default byte order: a type of two or four bytes must state one, as a wrong guess
  // would still decode to plausible numbers.
  if (!order.isString() || (order.asString() != "big" && order.asString() != "little")) {
    error = std::string("type ") + type->name + " needs \"order\": \"big\" or \"little\"";
    return false;
  }
  e.order = order.asString() == "big" ? ByteOrder::kBig : ByteOrder::kLittle;
  return true;
}

// Relies on e.type from ReadType. Afterwards, for bit and bits, `bit` plus `width` is at most 8,
// so the field stays inside its one byte.
bool ReadBits(const Json::Value& entry, RegisterEntry& e, std::string& error) {
  const bool has_bit = !entry["bit"].isNull();
  const bool has_width = !entry["width"].isNull();
  if (e.type != ValueType::kBit && e.type != ValueType::kBits) {
    if (has_bit || has_width) {
      error = std::string("\"") + (has_bit ? "bit" : "width") + "\" means nothing for type " +
              NameOf(e.type);
      return false;
    }
    return true;
  }
  long long bit = 0;
  if (!ReadWhole(entry, "bit", 0, 7, bit, error)) return false;
  e.bit = static_cast<int>(bit);
  if (e.type == ValueType::kBit) {
    if (has_width) {
      error = "\"width\" means nothing for type bit (one bit); use type bits";
      return false;
    }
    // A single bit is stored as a field of width 1, so BitMask and RawValue handle bit and bits
    // with the same arithmetic.
    e.width = 1;
    return true;
  }
  long long width = 0;
  // The widest field depends on where it starts: from bit 5 it may have 1 to 3 bits.
  if (!ReadWhole(entry, "width", 1, 8 - bit, width, error)) return false;
  e.width = static_cast<int>(width);
  return true;
}

// A control writes one whole byte: a writable entry is that byte, or bits of it from
// bit 0 (the bits above are written 0).
bool ReadWritable(const Json::Value& entry, RegisterEntry& e, std::string& error) {
  const Json::Value& v = entry["writable"];
  if (v.isNull()) return true;
  if (!v.isBool()) {
    error = "\"writable\" must be true or false";
    return false;
  }
  e.writable = v.asBool();
  if (!e.writable) return true;
  // Uses the size and bit position already stored, so ReadType and ReadBits must have succeeded
  // first.
  if (e.size != 1) {
    error = std::string("is marked writable but is ") + NameOf(e.type) +
            ": a control writes one byte (u8, i8, bit or bits)";
    return false;
  }
  if ((e.type == ValueType::kBit || e.type == ValueType::kBits) && e.bit != 0) {
    error = "is marked writable but starts at bit " + std::to_string(e.bit) +
            ": a control writes the whole byte, so its bits must start at bit 0";
    return false;
  }
  return true;
}

// A bit is on or off: it has no distance for a deadband to measure.
bool ReadDeadband(const Json::Value& entry, RegisterEntry& e, std::string& error) {
  const Json::Value& v = entry["deadband"];
  if (v.isNull()) return true;
  if (e.type == ValueType::kBit) {
    error = "\"deadband\" means nothing for type bit (it is on or off)";
    return false;
  }
  double deadband = 0.0;
  if (!ReadFinite(entry, "deadband", deadband, error)) return false;
  // Zero is accepted; only values below it are refused.
  if (deadband < 0.0) {
    error = "\"deadband\" must not be negative";
    return false;
  }
  e.deadband = deadband;
  return true;
}

bool ReadOverlap(const Json::Value& entry, RegisterEntry& e, std::string& error) {
  const Json::Value& v = entry["overlap"];
  if (v.isNull()) return true;
  if (!v.isBool()) {
    error = "\"overlap\" must be true or false";
    return false;
  }
  e.overlap = v.asBool();
  return true;
}

// "5-14, 25-39": the addresses of `area` the layout reads.
std::string AddressesRead(const RecordLayout& layout, int area) {
  std::string list;
  for (const LayoutBlock& b : layout.blocks) {
    if (b.area != area) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(b.start);
    if (b.count > 1) list += "-" + std::to_string(b.start + b.count - 1);
  }
  return list;
}

// The set sorts the areas and drops repeats, as several blocks may read the same area.
std::string AreasRead(const RecordLayout& layout) {
  std::set<int> areas;
  for (const LayoutBlock& b : layout.blocks) areas.insert(b.area);
  std::string list;
  for (const int a : areas) list += (list.empty() ? "" : ", ") + std::to_string(a);
  return list;
}

// Finds the record byte of every register the value takes.
bool Locate(const RecordLayout& layout, RegisterEntry& e, std::string& error) {
  const std::string area = std::to_string(e.area);
  const std::string read = AddressesRead(layout, e.area);
  if (read.empty()) {
    error = "area " + area + " is never read (the module reads areas " + AreasRead(layout) + ")";
    return false;
  }
  // A two-byte value at 65535 would end at 65536, so it is refused here before its registers are
  // looked up.
  const int last = e.address + e.size - 1;
  const std::string span =
      "its " + Counted(static_cast<std::uint64_t>(e.size), "byte takes", "bytes take") + " area " +
      area + " addresses " + std::to_string(e.address) + " to " + std::to_string(last);
  if (last > kMaxAddress) {
    error = span + ", past the last address " + std::to_string(kMaxAddress);
    return false;
  }
  // Each byte is looked up on its own, because consecutive registers may lie in different blocks
  // and so far apart in the record.
  for (int i = 0; i < e.size; ++i) {
    const int address = e.address + i;
    const LayoutBlock* block = layout.BlockOf(e.area, address);
    if (block == nullptr) {
      const std::string never = "address " + std::to_string(address) + " is never read";
      error = (i == 0 ? "area " + area + " " + never : span + ", and " + never) +
              " (the module reads area " + area + " addresses " + read + ")";
      return false;
    }
    // For a block starting at address 5 with offset 20, address 7 is record byte 20 + (7 - 5) =
    // 22.
    e.record_offsets[static_cast<std::size_t>(i)] =
        block->offset + static_cast<std::size_t>(address - block->start);
  }
  return true;
}

// Fills `e` step by step, and the steps build on one another: the type comes before the members
// whose meaning depends on it, and Locate comes last because it needs the area, address and size.
// The name is left to ReadName.
bool ReadEntry(const Json::Value& entry, const RecordLayout& layout, RegisterEntry& e,
               std::string& error) {
  if (!entry.isObject()) {
    error = "must be an object";
    return false;
  }
  if (!OnlyKnownMembers(entry,
                        {"name", "area", "address", "type", "order", "bit", "width", "scale",
                         "offset", "unit", "description", "overlap", "writable", "deadband"},
                        error)) {
    return false;
  }
  long long area = 0, address = 0;
  if (!ReadWhole(entry, "area", 0, kMaxArea, area, error) ||
      !ReadWhole(entry, "address", 0, kMaxAddress, address, error)) {
    return false;
  }
  e.area = static_cast<int>(area);
  e.address = static_cast<int>(address);
  if (!ReadType(entry, e, error) || !ReadBits(entry, e, error) ||
      !ReadFinite(entry, "scale", e.scale, error) ||
      !ReadFinite(entry, "offset", e.offset, error) || !ReadText(entry, "unit", e.unit, error) ||
      !ReadText(entry, "description", e.description, error) || !ReadOverlap(entry, e, error) ||
      !ReadWritable(entry, e, error) || !ReadDeadband(entry, e, error)) {
    return false;
  }
  if (e.scale == 0.0) {
    error = "\"scale\" must not be 0 (every value would be the offset)";
    return false;
  }
  return Locate(layout, e, error);
}

// Counts from 1 for people. It also runs for entries that failed their checks, so the name may be
// missing, not a text or overlong; it is cut to 64 bytes to keep the message short.
std::string EntryName(const Json::Value& entry, std::size_t index) {
  std::string where = "entry " + std::to_string(index + 1);
  if (entry.isObject() && entry["name"].isString()) {
    where += " (\"" + entry["name"].asString().substr(0, kMaxName) + "\")";
  }
  return where;
}

// Runs after ReadEntry, which has established that the entry is an object. `names` collects the
// names accepted so far; names differing only in case count as different.
bool ReadName(const Json::Value& entry, std::set<std::string>& names, RegisterEntry& e,
              std::string& error) {
  const Json::Value& v = entry["name"];
  if (!v.isString()) {
    error = v.isNull() ? "needs \"name\"" : "\"name\" must be a text";
    return false;
  }
  e.name = v.asString();
  if (!ValidName(e.name)) {
    error = "\"name\" must be 1 to 64 letters, digits, '_', '-' or '.'";
    return false;
  }
  if (TakenByListing(e.name)) {
    error = "\"name\" \"" + e.name + "\" is a column of the history listing";
    return false;
  }
  // insert reports false when the name is already in the set. Unique names keep JSON keys and CSV
  // columns distinct.
  if (!names.insert(e.name).second) {
    error = "has the same name as an earlier entry";
    return false;
  }
  return true;
}

// The bits an entry takes in each of its bytes. For bit 2 and width 3, (1 << 3) - 1 is 7, and
// shifted by 2 it is 0x1C; other types take whole bytes.
std::uint8_t BitMask(const RegisterEntry& e) {
  if (e.type != ValueType::kBit && e.type != ValueType::kBits) return 0xFF;
  return static_cast<std::uint8_t>(((1u << e.width) - 1u) << e.bit);
}

// Two entries may share bits only when both say "overlap": true.
class OverlapCheck {
 public:
  // One list of claims per record byte, so every entry's offsets must be below `record_size`.
  explicit OverlapCheck(std::size_t record_size) : claims_(record_size) {}

  // Requires an entry whose offsets Locate has filled in. Masks 0x0F and 0x10 on one byte do not
  // collide, while 0x0F and 0x08 do unless both entries allow it. A failure part way keeps the
  // claims already made, so the check cannot go on after one; Parse gives up there.
  bool Claim(const std::vector<RegisterEntry>& entries, std::size_t index, std::string& error) {
    const RegisterEntry& e = entries[index];
    const std::uint8_t mask = BitMask(e);
    for (int i = 0; i < e.size; ++i) {
      auto& claims = claims_[e.record_offsets[static_cast<std::size_t>(i)]];
      for (const auto& [other, other_mask] : claims) {
        if ((mask & other_mask) == 0 || (e.overlap && entries[other].overlap)) continue;
        error = "shares bits with entry " + std::to_string(other + 1) + " (\"" +
                entries[other].name + "\"); both need \"overlap\": true if that is meant";
        return false;
      }
      claims.emplace_back(index, mask);
    }
    return true;
  }

 private:
  // Entry index and bit mask of each claim. Indexes are kept because the vector of entries may
  // move its elements as it grows.
  std::vector<std::vector<std::pair<std::size_t, std::uint8_t>>> claims_;
};

// ---- decoding -----------------------------------------------------------------------

std::uint32_t Gather(const RegisterEntry& e, const unsigned char* record) {
  std::uint32_t raw = 0;
  for (int i = 0; i < e.size; ++i) {
    const std::uint32_t byte = record[e.record_offsets[static_cast<std::size_t>(i)]];
    if (e.order == ByteOrder::kBig) {
      raw = (raw << 8) | byte;
    } else {
      raw |= byte << (8 * i);
    }
  }
  return raw;
}

// The number before scale and offset. Every 32-bit integer and every float fits a double exactly,
// so nothing is lost here.
double RawValue(const RegisterEntry& e, const unsigned char* record) {
  const std::uint32_t raw = Gather(e, record);
  switch (e.type) {
    case ValueType::kU8:
    case ValueType::kU16:
    case ValueType::kU32:
      return raw;
    case ValueType::kI8:
      // Flipping the sign bit and subtracting its weight extends the sign without depending on a
      // narrowing cast: 253 ^ 0x80 is 125, and 125 - 128 is -3. The i16 case does the same with
      // 0x8000.
      return static_cast<double>(static_cast<std::int32_t>(raw ^ 0x80u) - 0x80);
    case ValueType::kI16:
      return static_cast<double>(static_cast<std::int32_t>(raw ^ 0x8000u) - 0x8000);
    case ValueType::kI32:
      // The subtraction is done in 64 bits, as 2^32 does not fit in 32: 0xFFFFFFFF becomes
      // 4294967295 - 4294967296 = -1.
      return static_cast<double>(static_cast<std::int64_t>(raw) -
                                 ((raw & 0x80000000u) != 0 ? (std::int64_t{1} << 32) : 0));
    case ValueType::kF32: {
      float f = 0;
      static_assert(sizeof f == sizeof raw, "f32 is 32 bits");
      // Copying the bytes reinterprets the pattern as a float without breaking the aliasing rules.
      // The result may be NaN or infinite, which the text output handles.
      std::memcpy(&f, &raw, sizeof f);
      return f;
    }
    case ValueType::kBit:
    case ValueType::kBits:
      // For bit 2 and width 3, a byte of 0x1C is shifted to 7 and masked with 7, giving 7.
      return (raw >> e.bit) & ((1u << e.width) - 1u);
  }
  return 0;
}

// A free text on one field of the listing: tabs, line breaks and other control
// characters become blanks.
std::string OneField(std::string text) {
  for (char& c : text) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative and
    // being blanked where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

}  // namespace

// The result points into `blocks`, so it is valid only while that vector is unchanged; null means
// the register is not read. A block of start 5 and count 10 holds addresses 5 to 14.
const LayoutBlock* RecordLayout::BlockOf(int area, int address) const {
  for (const LayoutBlock& b : blocks) {
    if (b.area == area && address >= b.start && address - b.start < b.count) return &b;
  }
  return nullptr;
}

bool ParseLayout(const std::string& text, RecordLayout& layout, std::string& error) {
  Json::Value root;
  if (!ParseJson(text, root, error)) return false;
  if (!root.isObject()) {
    error = "must be a JSON object";
    return false;
  }
  long long record_id = 0, size = 0;
  if (!OnlyKnownMembers(root, {"record_id", "size", "blocks"}, error) ||
      !ReadWhole(root, "record_id", std::numeric_limits<int>::min(),
                 std::numeric_limits<int>::max(), record_id, error) ||
      !ReadWhole(root, "size", 1, 65536, size, error)) {
    return false;
  }
  const Json::Value& blocks = root["blocks"];
  if (!blocks.isArray() || blocks.empty() || blocks.size() > kMaxBlocks) {
    error = "needs a non-empty list \"blocks\" of at most " + std::to_string(kMaxBlocks);
    return false;
  }
  // Built aside and moved into `layout` at the end, so a failed parse leaves the caller's layout
  // as it was.
  RecordLayout read;
  read.record_id = static_cast<int>(record_id);
  read.size = static_cast<std::size_t>(size);
  for (Json::ArrayIndex i = 0; i < blocks.size(); ++i) {
    LayoutBlock block;
    if (!ReadLayoutBlock(blocks[i], read.size, block, error)) {
      error = "block " + std::to_string(i + 1) + " " + error;
      return false;
    }
    read.blocks.push_back(block);
  }
  if (!CheckLayoutBlocks(read.blocks, error)) return false;
  layout = std::move(read);
  return true;
}

// The map takes over the layout's record id and size, and Decode later accepts only records that
// match both.
bool RegisterMap::Parse(const std::string& text, const RecordLayout& layout, RegisterMap& map,
                        std::string& error) {
  Json::Value root;
  if (!ParseJson(text, root, error)) return false;
  if (!root.isObject() || !OnlyKnownMembers(root, {"registers"}, error)) {
    // OnlyKnownMembers is skipped for a root that is not an object, so the message has to be set
    // here in that case.
    if (!root.isObject()) error = "must be a JSON object {\"registers\": [...]}";
    return false;
  }
  const Json::Value& list = root["registers"];
  if (!list.isArray() || list.empty()) {
    error = "needs a non-empty list \"registers\"";
    return false;
  }
  if (list.size() > kMaxEntries) {
    error =
        "has " + std::to_string(list.size()) + " entries, more than " + std::to_string(kMaxEntries);
    return false;
  }
  RegisterMap read;
  read.record_id_ = layout.record_id;
  read.record_size_ = layout.size;
  std::set<std::string> names;
  OverlapCheck overlaps(layout.size);
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    RegisterEntry e;
    // The entry is added before it is filled, because Claim looks it up by index among the entries
    // read so far.
    read.entries_.push_back(e);
    // The order is required: ReadEntry proves that the item is an object before ReadName looks
    // into it, and finds the record offsets that Claim uses.
    if (!ReadEntry(list[i], layout, read.entries_.back(), error) ||
        !ReadName(list[i], names, read.entries_.back(), error) ||
        !overlaps.Claim(read.entries_, i, error)) {
      error = EntryName(list[i], i) + " " + error;
      return false;
    }
  }
  map = std::move(read);
  return true;
}

// `values` must have room for one double per entry. On false nothing is written to it. The length
// test is what keeps the stored offsets inside `record`.
bool RegisterMap::Decode(int record_id, const unsigned char* record, std::size_t len,
                         double* values) const {
  if (record == nullptr || record_id != record_id_ || len != record_size_) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const RegisterEntry& e = entries_[i];
    // A raw 250 with scale 0.5 and offset -40 gives 125 - 40 = 85.
    values[i] = RawValue(e, record) * e.scale + e.offset;
  }
  return true;
}

// Writes one u8 entry for every register the layout reads, as a starting point for a map. Names
// such as area3_12 are unique because no register lies in two blocks.
std::string TemplateMap(const RecordLayout& layout) {
  std::string text = "{\"registers\": [\n";
  bool first = true;
  for (const LayoutBlock& b : layout.blocks) {
    for (int k = 0; k < b.count; ++k) {
      const std::string area = std::to_string(b.area);
      const std::string address = std::to_string(b.start + k);
      text += first ? "  " : ",\n  ";
      text += "{\"name\": \"area" + area + "_" + address + "\", \"area\": " + area +
              ", \"address\": " + address +
              ", \"type\": \"u8\", \"scale\": 1, \"offset\": 0, \"unit\": \"\"}";
      first = false;
    }
  }
  text += "\n]}\n";
  return text;
}

std::string MapListing(const RegisterMap& map) {
  std::ostringstream out;
  out << "name\tarea\taddress\ttype\tscale\toffset\tunit\tdescription\n";
  for (const RegisterEntry& e : map.Entries()) {
    std::string type = NameOf(e.type);
    // Byte order is shown only where it matters. Bits are listed by first and last position, so
    // bit 2 with width 3 reads "bits 2-4".
    if (e.size > 1) type += e.order == ByteOrder::kBig ? " big" : " little";
    if (e.type == ValueType::kBit) type += " " + std::to_string(e.bit);
    if (e.type == ValueType::kBits) {
      type += " " + std::to_string(e.bit) + "-" + std::to_string(e.bit + e.width - 1);
    }
    char scale[32], offset[32];
    const std::size_t scale_len = FormatValue(e.scale, false, scale);
    const std::size_t offset_len = FormatValue(e.offset, false, offset);
    out << e.name << '\t' << e.area << '\t' << e.address << '\t' << type << '\t'
        << std::string(scale, scale_len) << '\t' << std::string(offset, offset_len) << '\t'
        << OneField(e.unit) << '\t' << OneField(e.description) << '\n';
  }
  return out.str();
}

// Writes no terminating zero: only the returned number of characters is valid. Values that are not
// finite become "null", which keeps the JSON output valid.
std::size_t FormatValue(double value, bool single, char (&text)[32]) {
  std::to_chars_result done{text, std::errc()};
  if (!std::isfinite(value)) {
    std::memcpy(text, "null", 4);
    return 4;
  }
  // Whole numbers, the most common values, as integers: the same text, sooner.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    done = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
  } else if (single && std::fabs(value) <= std::numeric_limits<float>::max()) {
    done = std::to_chars(text, text + sizeof text, static_cast<float>(value));
  } else {
    // Fifteen digits hide the rounding of scaled values: 3 * 0.1 is 0.30000000000000004 as a
    // double but prints as 0.3.
    done = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  }
  if (done.ec != std::errc()) {
    std::memcpy(text, "null", 4);
    return 4;
  }
  return static_cast<std::size_t>(done.ptr - text);
}

// `map` must not be null. The size is taken from map_, as the parameter has already been moved
// from, so map_ has to be declared before values_ in the class.
RecordValues::RecordValues(std::shared_ptr<const RegisterMap> map)
    : map_(std::move(map)), values_(map_->Size()) {}

// When this returns false, the values of the last decoded record stay in place, so the caller must
// act on the result before writing them out.
bool RecordValues::Decode(int record_id, const unsigned char* record, std::size_t len) {
  return map_->Decode(record_id, record, len, values_.data());
}

std::string RecordValues::Json() const {
  std::string text;
  // An estimate to save reallocations, not a limit.
  text.reserve(map_->Size() * 24);
  text += '{';
  char number[32];
  const auto& entries = map_->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    // Names are letters, digits and "_-.": nothing to escape.
    text += '"' + entries[i].name + "\":";
    text.append(number, FormatValue(values_[i], entries[i].type == ValueType::kF32, number));
  }
  text += '}';
  return text;
}

// Testing for empty text places the commas correctly because no name is empty.
std::string RecordValues::CsvHeader() const {
  std::string text;
  for (const RegisterEntry& e : map_->Entries()) text += (text.empty() ? "" : ",") + e.name;
  return text;
}

// Gives the same number of columns as CsvHeader in every case: with `decoded` false, three entries
// give ",,". A value that is not finite becomes an empty field here, where Json writes null.
std::string RecordValues::CsvFields(bool decoded) const {
  std::string text;
  char number[32];
  const auto& entries = map_->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    if (!decoded || !std::isfinite(values_[i])) continue;
    text.append(number, FormatValue(values_[i], entries[i].type == ValueType::kF32, number));
  }
  return text;
}

}  // namespace regmap
