/*
 * Turns a Payload into Sparkplug B protobuf bytes and back, by way of the generated protobuf-c
 * structures. Encoding builds structures that borrow the payload's strings and packs them in one
 * go. Decoding unpacks under a memory budget, then copies everything into the caller's Payload
 * before the unpacked tree is freed. The size is checked before unpacking, memory during it and
 * the number of metrics after it; a decode that fails leaves the payload empty.
 */
#include "sparkplug_payload.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "sparkplug_b.pb-c.h"

namespace sparkplug {

namespace {

using PbPayload = Qrx__Sparkplug__Payload;
using PbMetric = Qrx__Sparkplug__Payload__Metric;
using PbPropertySet = Qrx__Sparkplug__Payload__PropertySet;
using PbPropertyValue = Qrx__Sparkplug__Payload__PropertyValue;

// protobuf-c's fields are char*, never written through when packing.
char* Text(const std::string& text) { return const_cast<char*>(text.c_str()); }

// ---- encoding -----------------------------------------------------------------------

// The protobuf-c structures of one payload, pointing into the payload they were made from.
class PackedPayload {
 public:
  // Strings are borrowed, not copied, so the payload must stay alive and unchanged until Bytes()
  // has run.
  explicit PackedPayload(const Payload& payload) {
    qrx__sparkplug__payload__init(&root_);
    // The has_ flags tell an absent field from a zero one: a seq of 0 is packed, a missing seq is
    // not, though both put 0 in root_.seq.
    root_.has_timestamp = payload.timestamp.has_value();
    root_.timestamp = payload.timestamp.value_or(0);
    root_.has_seq = payload.seq.has_value();
    root_.seq = payload.seq.value_or(0);
    // All vectors get their full size before the first Fill, because Fill and the loop keep
    // addresses of their elements; growing one later would move the elements and leave those
    // pointers dangling.
    metrics_.resize(payload.metrics.size());
    property_sets_.resize(payload.metrics.size());
    metric_pointers_.resize(payload.metrics.size());
    property_values_.resize(payload.metrics.size());
    for (std::size_t i = 0; i < payload.metrics.size(); ++i) {
      Fill(payload.metrics[i], i);
      metric_pointers_[i] = &metrics_[i];
    }
    root_.n_metrics = metric_pointers_.size();
    root_.metrics = metric_pointers_.data();
  }
  // A copy's pointers would still lead into the vectors of the original.
  PackedPayload(const PackedPayload&) = delete;
  PackedPayload& operator=(const PackedPayload&) = delete;

  std::vector<std::uint8_t> Bytes() const {
    // A payload with no field set packs to zero bytes, and then there is no buffer to pack into.
    std::vector<std::uint8_t> bytes(qrx__sparkplug__payload__get_packed_size(&root_));
    if (!bytes.empty()) qrx__sparkplug__payload__pack(&root_, bytes.data());
    return bytes;
  }

 private:
  // Holds the arrays one metric's property set points into; they must last until packing, so they
  // cannot be locals of Fill.
  struct PropertyParts {
    std::vector<PbPropertyValue> values;
    std::vector<PbPropertyValue*> value_pointers;
    std::vector<char*> keys;
  };

  // Sets the member of the protobuf oneof that matches the type held, and value_case with it,
  // since packing goes by value_case. std::monostate matches no branch: value_case stays as the
  // init call left it and no value is packed.
  static void SetValue(const Value& value, PbMetric& m) {
    if (const auto* v = std::get_if<std::uint32_t>(&value)) {
      m.value_case = QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
      m.int_value = *v;
    } else if (const auto* v64 = std::get_if<std::uint64_t>(&value)) {
      m.value_case = QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
      m.long_value = *v64;
    } else if (const auto* f = std::get_if<float>(&value)) {
      m.value_case = QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
      m.float_value = *f;
    } else if (const auto* d = std::get_if<double>(&value)) {
      m.value_case = QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
      m.double_value = *d;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      m.value_case = QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
      m.boolean_value = *b;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      m.value_case = QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
      m.string_value = Text(*s);
    }
  }

  // Repeats the mapping for properties, whose generated structure and enumerators are types of
  // their own. A new alternative in Value needs a branch in both overloads and in both ValueOf
  // functions.
  static void SetValue(const Value& value, PbPropertyValue& p) {
    if (const auto* v = std::get_if<std::uint32_t>(&value)) {
      p.value_case = QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
      p.int_value = *v;
    } else if (const auto* v64 = std::get_if<std::uint64_t>(&value)) {
      p.value_case = QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE;
      p.long_value = *v64;
    } else if (const auto* f = std::get_if<float>(&value)) {
      p.value_case = QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_FLOAT_VALUE;
      p.float_value = *f;
    } else if (const auto* d = std::get_if<double>(&value)) {
      p.value_case = QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE;
      p.double_value = *d;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      p.value_case = QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE;
      p.boolean_value = *b;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      p.value_case = QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
      p.string_value = Text(*s);
    }
  }

  // Fills slot i of the parallel vectors from one metric. The init call must come first, as it
  // sets the descriptor that protobuf-c packs by and marks the optional fields absent.
  void Fill(const Metric& metric, std::size_t i) {
    PbMetric& m = metrics_[i];
    qrx__sparkplug__payload__metric__init(&m);
    if (metric.name) m.name = Text(*metric.name);
    m.has_alias = metric.alias.has_value();
    m.alias = metric.alias.value_or(0);
    m.has_timestamp = metric.timestamp.has_value();
    m.timestamp = metric.timestamp.value_or(0);
    m.has_datatype = metric.datatype.has_value();
    m.datatype = static_cast<std::uint32_t>(metric.datatype.value_or(DataType::kUnknown));
    // The flag doubles as its own presence: false is left out of the bytes, and ReadMetric takes
    // an absent flag as false, so the round trip holds.
    m.has_is_historical = metric.is_historical;
    m.is_historical = metric.is_historical;
    m.has_is_null = metric.is_null;
    m.is_null = metric.is_null;
    SetValue(metric.value, m);
    // Without properties the metric's pointer keeps its initial null, so no empty property set is
    // packed.
    if (metric.properties.empty()) return;

    PropertyParts& parts = property_values_[i];
    // Sized once up front because &p is kept below. The two pointer vectors may grow by push_back,
    // as their data() is taken only after the loop.
    parts.values.resize(metric.properties.size());
    for (std::size_t k = 0; k < metric.properties.size(); ++k) {
      const Property& property = metric.properties[k];
      PbPropertyValue& p = parts.values[k];
      qrx__sparkplug__payload__property_value__init(&p);
      p.has_type = true;
      p.type = static_cast<std::uint32_t>(property.type);
      p.has_is_null = property.is_null;
      p.is_null = property.is_null;
      SetValue(property.value, p);
      parts.value_pointers.push_back(&p);
      parts.keys.push_back(Text(property.key));
    }
    PbPropertySet& set = property_sets_[i];
    qrx__sparkplug__payload__property_set__init(&set);
    set.n_keys = parts.keys.size();
    set.keys = parts.keys.data();
    set.n_values = parts.value_pointers.size();
    set.values = parts.value_pointers.data();
    m.properties = &set;
  }

  PbPayload root_;
  std::vector<PbMetric> metrics_;
  std::vector<PbMetric*> metric_pointers_;
  std::vector<PbPropertySet> property_sets_;
  std::vector<PropertyParts> property_values_;
};

// ---- decoding -----------------------------------------------------------------------

// An allocator that refuses once the decoding has taken `limit` bytes. Each block keeps
// its size in front of it, so that freeing gives it back.
class BudgetAllocator {
 public:
  // The callbacks find their budget through allocator_data, which is this object's address: it
  // must not be copied or moved while in use, and must outlive whatever was unpacked with it.
  explicit BudgetAllocator(std::size_t limit) : limit_(limit) {
    allocator_.alloc = &Alloc;
    allocator_.free = &Free;
    allocator_.allocator_data = this;
  }
  ProtobufCAllocator* Get() { return &allocator_; }
  bool Exhausted() const { return exhausted_; }

 private:
  // One full alignment unit, so that the pointer handed out behind the header is as well aligned
  // as malloc's own. The size is stored at its start.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

  static void* Alloc(void* data, std::size_t size) {
    auto* self = static_cast<BudgetAllocator*>(data);
    // Compares by subtraction, since size + kHeader could overflow for a huge size. With 60 bytes
    // left and a 16-byte header, a size of 44 just fits (60 - 44 = 16), while 50 leaves 10 and is
    // refused. used_ never exceeds limit_, so the differences cannot wrap.
    if (size > self->limit_ - self->used_ || self->limit_ - self->used_ - size < kHeader) {
      self->exhausted_ = true;
      return nullptr;
    }
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) return nullptr;
    self->used_ += size + kHeader;
    std::memcpy(block, &size, sizeof size);
    return static_cast<unsigned char*>(block) + kHeader;
  }

  // Steps back to the header for the size Alloc stored, so the budget limits the memory held at
  // one time, not the sum of all requests. exhausted_ stays set even so.
  static void Free(void* data, void* pointer) {
    if (pointer == nullptr) return;
    auto* self = static_cast<BudgetAllocator*>(data);
    unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    self->used_ -= size + kHeader;
    std::free(block);
  }

  ProtobufCAllocator allocator_{};
  std::size_t limit_;
  std::size_t used_ = 0;
  bool exhausted_ = false;
};

// Copies strings, so the result outlives the unpacked tree. Integers stay unsigned as they are on
// the wire; the datatype says how to read them. No value, or a kind not listed here, becomes
// std::monostate.
Value ValueOf(const PbMetric& m) {
  switch (m.value_case) {
    case QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
      return m.int_value;
    case QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
      return m.long_value;
    case QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
      return m.float_value;
    case QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
      return m.double_value;
    case QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
      return m.boolean_value != 0;
    case QRX__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
      return std::string(m.string_value);
    default:
      return std::monostate{};
  }
}

Value ValueOf(const PbPropertyValue& p) {
  switch (p.value_case) {
    case QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE:
      return p.int_value;
    case QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE:
      return p.long_value;
    case QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_FLOAT_VALUE:
      return p.float_value;
    case QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE:
      return p.double_value;
    case QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE:
      return p.boolean_value != 0;
    case QRX__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE:
      return std::string(p.string_value);
    default:
      return std::monostate{};
  }
}

bool ReadProperties(const PbPropertySet& set, std::size_t metric, std::vector<Property>& out,
                    std::string& error) {
  // Keys and values arrive as two separate repeated fields that belong together by position, so
  // their counts can differ. With 2 keys and 1 value, the loop below would read values[1] past the
  // end.
  if (set.n_keys != set.n_values) {
    error = "metric " + std::to_string(metric + 1) + " has " + std::to_string(set.n_keys) +
            " property keys but " + std::to_string(set.n_values) + " values";
    return false;
  }
  out.reserve(set.n_keys);
  for (std::size_t k = 0; k < set.n_keys; ++k) {
    const PbPropertyValue& p = *set.values[k];
    Property property;
    property.key = set.keys[k];
    property.type = static_cast<DataType>(p.type);
    property.is_null = p.has_is_null && p.is_null;
    property.value = ValueOf(p);
    out.push_back(std::move(property));
  }
  return true;
}

// Absent optional fields stay empty in the Metric, so one sent with only an alias has no name
// here. Datatype numbers are cast unchecked and may match no named DataType. The index serves
// error texts alone, which count metrics from 1.
bool ReadMetric(const PbMetric& m, std::size_t index, Metric& metric, std::string& error) {
  if (m.name != nullptr) metric.name = m.name;
  if (m.has_alias) metric.alias = m.alias;
  if (m.has_timestamp) metric.timestamp = m.timestamp;
  if (m.has_datatype) metric.datatype = static_cast<DataType>(m.datatype);
  metric.is_historical = m.has_is_historical && m.is_historical;
  metric.is_null = m.has_is_null && m.is_null;
  metric.value = ValueOf(m);
  return m.properties == nullptr || ReadProperties(*m.properties, index, metric.properties, error);
}

// Carries the allocator because the tree must go back through the one that built it: its pointers
// lie kHeader bytes inside their malloc blocks, so a plain free on them would be invalid.
struct FreeUnpacked {
  ProtobufCAllocator* allocator;
  void operator()(PbPayload* p) const { qrx__sparkplug__payload__free_unpacked(p, allocator); }
};

}  // namespace

// Gives the two's complement bits that Sparkplug B puts in the unsigned int_value: -1 becomes
// 4294967295, and -128 becomes 4294967168.
std::uint32_t SignedIntValue(std::int32_t value) { return static_cast<std::uint32_t>(value); }

std::vector<std::uint8_t> EncodePayload(const Payload& payload) {
  // The temporary lives to the end of this expression, so its borrowed pointers stay valid while
  // Bytes() packs.
  return PackedPayload(payload).Bytes();
}

bool DecodePayload(const std::uint8_t* data, std::size_t size, Payload& payload,
                   std::string& error) {
  payload = Payload{};
  if (size > kMaxPayloadBytes) {
    error = "the payload has " + std::to_string(size) + " bytes, more than the " +
            std::to_string(kMaxPayloadBytes) + " read";
    return false;
  }
  // Declared before root, so it is destroyed after it: freeing the tree still calls into this
  // allocator.
  BudgetAllocator budget(kMaxDecodeMemory);
  std::unique_ptr<PbPayload, FreeUnpacked> root(
      qrx__sparkplug__payload__unpack(budget.Get(), size, data), FreeUnpacked{budget.Get()});
  if (!root) {
    // A null result alone does not say why unpacking stopped; the allocator's flag tells a refused
    // allocation from malformed bytes.
    error = budget.Exhausted() ? "the payload would take more than " +
                                     std::to_string(kMaxDecodeMemory >> 20) + " MiB to decode"
                               : "the bytes are not a Sparkplug B payload";
    return false;
  }
  // Checked before the resize below, so that the count in the message never turns into that many
  // Metric objects.
  if (root->n_metrics > kMaxMetrics) {
    error = "the payload has " + std::to_string(root->n_metrics) + " metrics, more than the " +
            std::to_string(kMaxMetrics) + " read";
    return false;
  }
  if (root->has_timestamp) payload.timestamp = root->timestamp;
  if (root->has_seq) payload.seq = root->seq;
  payload.metrics.resize(root->n_metrics);
  for (std::size_t i = 0; i < root->n_metrics; ++i) {
    if (!ReadMetric(*root->metrics[i], i, payload.metrics[i], error)) {
      // Drops the metrics read so far, so that a caller never sees part of a payload after a
      // failure.
      payload = Payload{};
      return false;
    }
  }
  return true;
}

}  // namespace sparkplug
