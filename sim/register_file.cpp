/*
 * Turns JSON text into register stores and drift rules, and writes stores back as JSON.
 * LoadRegisterFile reads the file and passes its text to ParseRegisterJson, which fills either one
 * store shared by all addresses or one per device, using LoadStore for both. A description of the
 * current place is passed down and extended on the way, so that a RegisterFileError names the
 * faulty spot; the path is added last. For and DriftsFor then look up the result by bus address.
 */
#include "register_file.h"

#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "numbers.h"

namespace tq8031sim {
namespace {

// Register files are small; anything far larger is a wrong file, not registers.
constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw RegisterFileError(where.empty() ? what : where + ": " + what);
}

// A decimal object key up to `max`, without leading zeros (so "5" and "05" cannot both
// name one thing).
unsigned KeyNumber(const std::string& key, unsigned max, const std::string& where,
                   const char* what) {
  const auto value = ParseDecimal(key, max);
  if (!value || (key.size() > 1 && key.front() == '0')) {
    Fail(where,
         std::string(what) + " \"" + key + "\" is not a decimal number 0.." + std::to_string(max));
  }
  return static_cast<unsigned>(*value);
}

// The stored type is tested directly because isInt() would also accept a real such as 5.0. The
// range is settled before asUInt(), which fails on a negative value.
std::uint8_t RegisterValue(const Json::Value& value, const std::string& where) {
  bool in_range = false;
  if (value.type() == Json::intValue) {
    const Json::LargestInt v = value.asLargestInt();
    in_range = v >= 0 && v <= 255;
  } else if (value.type() == Json::uintValue) {
    in_range = value.asLargestUInt() <= 255;
  }
  if (!in_range) Fail(where, "value must be an integer 0..255");
  return static_cast<std::uint8_t>(value.asUInt());
}

void LoadAreaArray(const Json::Value& values, unsigned area, RegisterStore& store,
                   const std::string& where) {
  // Checked before anything is stored, so the index below stays within the area. A shorter array
  // sets only the first registers and leaves the others as a new RegisterStore has them.
  if (values.size() > kRegistersPerArea) {
    Fail(where, "has " + std::to_string(values.size()) + " values, at most 256 allowed");
  }
  for (Json::ArrayIndex reg = 0; reg < values.size(); ++reg) {
    store.Set(area, reg, RegisterValue(values[reg], where + ", register " + std::to_string(reg)));
  }
}

void LoadAreaObject(const Json::Value& values, unsigned area, RegisterStore& store,
                    const std::string& where) {
  // Only the registers named here are set, so a file can give a few values without listing the
  // whole area.
  for (const std::string& key : values.getMemberNames()) {
    const unsigned reg = KeyNumber(key, kRegistersPerArea - 1, where, "register");
    store.Set(area, reg, RegisterValue(values[key], where + ", register " + key));
  }
}

std::vector<DriftRule> LoadDrifts(const Json::Value& values, const std::string& where) {
  if (!values.isArray()) Fail(where, "must be an array of drifts like \"5:6-7:ramp:10:0:1000\"");
  std::vector<DriftRule> drifts;
  for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
    const std::string entry_where = where + ", entry " + std::to_string(i);
    if (!values[i].isString()) Fail(entry_where, "must be a text like \"5:6-7:ramp:10:0:1000\"");
    std::string error;
    auto drift = ParseDrift(values[i].asString(), error);
    if (!drift) Fail(entry_where, error);
    drifts.push_back(std::move(*drift));
    // Tested after each addition, so that the error is reported at the entry that brought the
    // overlap in.
    error = OverlapError(drifts);
    if (!error.empty()) Fail(entry_where, error);
  }
  return drifts;
}

struct LoadedStore {
  RegisterStore store;
  std::vector<DriftRule> drifts;
};

LoadedStore LoadStore(const Json::Value& object, const std::string& where) {
  if (!object.isObject()) Fail(where, "registers must be a JSON object keyed by area");
  LoadedStore loaded;
  RegisterStore& store = loaded.store;
  for (const std::string& key : object.getMemberNames()) {
    // Must come before KeyNumber, which would refuse this key as not being a number.
    if (key == "drift") {
      loaded.drifts = LoadDrifts(object[key], (where.empty() ? "" : where + ", ") + "\"drift\"");
      continue;
    }
    const std::string area_where = (where.empty() ? "" : where + ", ") + "area \"" + key + "\"";
    const unsigned area = KeyNumber(key, 255, where, "area");
    // KeyNumber only holds the key to 0..255; whether that number is an area is decided here.
    if (!IsKnownArea(area)) Fail(area_where, "unknown area (areas are 5, 6, 11, 12, 16)");
    const Json::Value& values = object[key];
    if (values.isArray()) {
      LoadAreaArray(values, area, store, area_where);
    } else if (values.isObject()) {
      LoadAreaObject(values, area, store, area_where);
    } else {
      Fail(area_where, "must be an array of values or an object keyed by register");
    }
  }
  return loaded;
}

Json::Value ParseJsonText(std::string_view text) {
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, text after the document and duplicate keys. Without it, the last
  // of two equal keys would win silently.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    Fail("", "not valid JSON: " + errors);
  }
  return root;
}

void AppendArea(std::ostringstream& out, const RegisterStore::Area& values) {
  out << '[';
  for (std::size_t reg = 0; reg < values.size(); ++reg) {
    if (reg != 0) out << ", ";
    out << static_cast<unsigned>(values[reg]);
  }
  out << ']';
}

}  // namespace

// A shared store answers for every address. Otherwise nullopt tells the caller that the file does
// not describe this device.
std::optional<RegisterStore> RegisterFile::For(std::uint8_t bus_address) const {
  if (shared_) return shared_;
  const auto found = devices_.find(bus_address);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

// Unlike For, this gives an empty list for an address the file lacks, the same as for a device
// without drifts; only For tells the two apart.
std::vector<DriftRule> RegisterFile::DriftsFor(std::uint8_t bus_address) const {
  if (shared_) return shared_drifts_;
  const auto found = device_drifts_.find(bus_address);
  return found == device_drifts_.end() ? std::vector<DriftRule>{} : found->second;
}

RegisterFile ParseRegisterJson(std::string_view text) {
  const Json::Value root = ParseJsonText(text);
  if (!root.isObject()) Fail("", "the top level must be a JSON object");
  RegisterFile file;
  // This key alone selects the form of the file: without it, the top-level keys are themselves
  // areas and "drift".
  if (!root.isMember("devices")) {
    LoadedStore loaded = LoadStore(root, "");
    file.shared_ = std::move(loaded.store);
    file.shared_drifts_ = std::move(loaded.drifts);
    return file;
  }
  // Areas beside "devices" would otherwise be ignored without a word, since only the devices are
  // read from here on.
  if (root.size() != 1) Fail("", "a file with \"devices\" may have no other top-level key");
  const Json::Value& devices = root["devices"];
  if (!devices.isObject()) Fail("\"devices\"", "must be an object keyed by bus address");
  for (const std::string& key : devices.getMemberNames()) {
    const std::string where = "device \"" + key + "\"";
    const unsigned address = KeyNumber(key, 255, where, "bus address");
    LoadedStore loaded = LoadStore(devices[key], where);
    // Both maps get the same keys. Two entries cannot meet at one address, because KeyNumber
    // refuses leading zeros and the parser refuses duplicate keys.
    file.devices_[static_cast<std::uint8_t>(address)] = std::move(loaded.store);
    file.device_drifts_[static_cast<std::uint8_t>(address)] = std::move(loaded.drifts);
  }
  return file;
}

RegisterFile LoadRegisterFile(const std::string& path) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the first read, so it is
  // caught here with a clearer message. If the test itself fails, it returns false and the open
  // below decides.
  if (std::filesystem::is_directory(path, ec)) {
    throw RegisterFileError(path + ": is a directory, not a register file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RegisterFileError(path + ": cannot open the file");
  std::string text;
  char chunk[4096];
  // The last read usually comes up short and counts as failed, yet gcount() still holds its bytes.
  // A file of 5000 bytes arrives as 4096, then 904, and the next read yields 0 and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Tested while reading, so a source without an end is given up soon after the limit instead of
    // filling memory.
    if (text.size() > kMaxFileSize) {
      throw RegisterFileError(path + ": larger than 4 MiB, not a register file");
    }
  }
  // Reaching the end also sets the fail bit; only the bad bit marks a real read error.
  if (in.bad()) throw RegisterFileError(path + ": cannot read the file");
  try {
    return ParseRegisterJson(text);
  } catch (const RegisterFileError& error) {
    throw RegisterFileError(path + ": " + error.what());
  }
}

// Writes the "devices" form that ParseRegisterJson reads, with each area as a full array. Drift
// rules are not part of the input, so they do not appear in the text.
std::string RegistersToJson(const std::map<std::uint8_t, RegisterStore>& devices) {
  std::ostringstream out;
  out << "{\n  \"devices\": {";
  bool first_device = true;
  for (const auto& [address, store] : devices) {
    // The cast is needed because a std::uint8_t is streamed as a character: address 65 would come
    // out as the letter A.
    out << (first_device ? "\n" : ",\n") << "    \"" << static_cast<unsigned>(address) << "\": {";
    first_device = false;
    for (std::size_t i = 0; i < kAreas.size(); ++i) {
      out << (i == 0 ? "\n" : ",\n") << "      \"" << static_cast<unsigned>(kAreas[i]) << "\": ";
      // The result is dereferenced untested, which relies on FindArea having an answer for each
      // entry of kAreas.
      AppendArea(out, *store.FindArea(kAreas[i]));
    }
    out << "\n    }";
  }
  // With no devices the inner object closes on the same line, giving an empty "devices" object
  // that is still valid JSON.
  out << (first_device ? "}\n}\n" : "\n  }\n}\n");
  return out.str();
}

}  // namespace tq8031sim
