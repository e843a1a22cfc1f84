// Register maps: what the bytes of a record mean. A map names registers of the field
// device (area and address of the first one), gives each a type, byte order, scale,
// offset and unit, and is checked against the record layout the module polls, which
// the host reads as data (the layout file installed beside the module). Pure: text
// in, checked structures and numbers out; nothing here touches a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace regmap {

/// One read step of the poll round: `count` registers of `area` from `start`, one byte
/// each, stored at `offset` of the record.
struct LayoutBlock {
  int step = 0;
  int area = 0;
  int start = 0;
  int count = 0;
  std::size_t offset = 0;
};

/// The layout of the records a module publishes under `record_id`.
struct RecordLayout {
  int record_id = 0;
  std::size_t size = 0;
  std::vector<LayoutBlock> blocks;

  /// The block that reads register (area, address); nullptr when none does.
  const LayoutBlock* BlockOf(int area, int address) const;
};

/// Parses a layout file's text: {"record_id": N, "size": N, "blocks": [{"step", "area",
/// "start", "count", "offset"}, ...]}; false and `error` when it is not a sound layout
/// (blocks outside the record, overlapping bytes or registers).
bool ParseLayout(const std::string& text, RecordLayout& layout, std::string& error);

enum class ValueType { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBit, kBits };
enum class ByteOrder { kBig, kLittle };

struct RegisterEntry {
  std::string name;
  int area = 0;
  int address = 0;  ///< the first register; a wide value continues at the next addresses
  ValueType type = ValueType::kU8;
  ByteOrder order = ByteOrder::kBig;  ///< wide types only
  int bit = 0;                        ///< bit and bits: the lowest bit, 0-7
  int width = 1;                      ///< bits: how many bits, 1-8
  double scale = 1.0;
  double offset = 0.0;
  std::string unit;
  std::string description;
  bool overlap = false;  ///< may share bits with other entries that say so too
  /// May be set by name: one byte (u8, i8, or bits from bit 0) that a control of the
  /// module writes whole (CheckWritableEntries).
  bool writable = false;
  /// Report by exception: a value goes out again only once it moved more than this, in
  /// engineering units, from the one last sent; none: every record sends it.
  std::optional<double> deadband;

  int size = 1;  ///< bytes (registers) the value takes
  /// Record offsets of its bytes, in address order (first `size` used).
  std::array<std::size_t, 4> record_offsets{};
};

/// The most entries a map may hold.
inline constexpr std::size_t kMaxEntries = 2048;

class RegisterMap {
 public:
  /// Parses and checks a map's text against `layout`; false and `error` (naming the
  /// entry and what is wrong with it) when the map cannot be used.
  static bool Parse(const std::string& text, const RecordLayout& layout, RegisterMap& map,
                    std::string& error);

  const std::vector<RegisterEntry>& Entries() const { return entries_; }
  std::size_t Size() const { return entries_.size(); }
  int RecordId() const { return record_id_; }
  std::size_t RecordSize() const { return record_size_; }

  /// Writes one value per entry (raw * scale + offset) to `values`, which holds Size()
  /// slots. False, and nothing written, unless the record is one of the layout's: its
  /// `record_id` and exactly `RecordSize()` bytes. Allocates nothing.
  bool Decode(int record_id, const unsigned char* record, std::size_t len, double* values) const;

 private:
  std::vector<RegisterEntry> entries_;
  int record_id_ = 0;
  std::size_t record_size_ = 0;
};

/// A map naming every register the layout reads, one unsigned byte each
/// ("area5_1", "area5_2", ...), as JSON text with one entry a line.
std::string TemplateMap(const RecordLayout& layout);

/// The entries one a line: name, area and address, type, scale, offset, unit and
/// description, under a header line.
std::string MapListing(const RegisterMap& map);

/// Writes `value` as a JSON number into `text` and returns its length: 15 significant
/// digits (the decimal a scale such as 0.1 means), the shortest text of a float for
/// `single`, "null" for a value that is not finite.
std::size_t FormatValue(double value, bool single, char (&text)[32]);

/// Decodes records with one map into a buffer it keeps, for the lines a host writes.
class RecordValues {
 public:
  explicit RecordValues(std::shared_ptr<const RegisterMap> map);

  const RegisterMap& Map() const { return *map_; }
  /// Decodes the record; false when the map does not apply to it (see Decode).
  bool Decode(int record_id, const unsigned char* record, std::size_t len);
  /// The values of the last decoded record: {"name":number,...}, in the map's order.
  std::string Json() const;
  /// The names, comma-separated, as CSV header fields.
  std::string CsvHeader() const;
  /// The values of the last decoded record as CSV fields matching CsvHeader(); empty
  /// fields when `decoded` is false or a value is not finite.
  std::string CsvFields(bool decoded) const;

 private:
  std::shared_ptr<const RegisterMap> map_;
  std::vector<double> values_;
};

}  // namespace regmap
