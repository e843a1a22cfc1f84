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
  if (values.size() > kRegistersPerArea) {
    Fail(where, "has " + std::to_string(values.size()) + " values, at most 256 allowed");
  }
  for (Json::ArrayIndex reg = 0; reg < values.size(); ++reg) {
    store.Set(area, reg, RegisterValue(values[reg], where + ", register " + std::to_string(reg)));
  }
}

void LoadAreaObject(const Json::Value& values, unsigned area, RegisterStore& store,
                    const std::string& where) {
  for (const std::string& key : values.getMemberNames()) {
    const unsigned reg = KeyNumber(key, kRegistersPerArea - 1, where, "register");
    store.Set(area, reg, RegisterValue(values[key], where + ", register " + key));
  }
}

RegisterStore LoadStore(const Json::Value& object, const std::string& where) {
  if (!object.isObject()) Fail(where, "registers must be a JSON object keyed by area");
  RegisterStore store;
  for (const std::string& key : object.getMemberNames()) {
    const std::string area_where = (where.empty() ? "" : where + ", ") + "area \"" + key + "\"";
    const unsigned area = KeyNumber(key, 255, where, "area");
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
  return store;
}

Json::Value ParseJsonText(std::string_view text) {
  Json::CharReaderBuilder builder;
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

std::optional<RegisterStore> RegisterFile::For(std::uint8_t bus_address) const {
  if (shared_) return shared_;
  const auto found = devices_.find(bus_address);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

RegisterFile ParseRegisterJson(std::string_view text) {
  const Json::Value root = ParseJsonText(text);
  if (!root.isObject()) Fail("", "the top level must be a JSON object");
  RegisterFile file;
  if (!root.isMember("devices")) {
    file.shared_ = LoadStore(root, "");
    return file;
  }
  if (root.size() != 1) Fail("", "a file with \"devices\" may have no other top-level key");
  const Json::Value& devices = root["devices"];
  if (!devices.isObject()) Fail("\"devices\"", "must be an object keyed by bus address");
  for (const std::string& key : devices.getMemberNames()) {
    const std::string where = "device \"" + key + "\"";
    const unsigned address = KeyNumber(key, 255, where, "bus address");
    file.devices_[static_cast<std::uint8_t>(address)] = LoadStore(devices[key], where);
  }
  return file;
}

RegisterFile LoadRegisterFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw RegisterFileError(path + ": is a directory, not a register file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RegisterFileError(path + ": cannot open the file");
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) {
      throw RegisterFileError(path + ": larger than 4 MiB, not a register file");
    }
  }
  if (in.bad()) throw RegisterFileError(path + ": cannot read the file");
  try {
    return ParseRegisterJson(text);
  } catch (const RegisterFileError& error) {
    throw RegisterFileError(path + ": " + error.what());
  }
}

std::string RegistersToJson(const std::map<std::uint8_t, RegisterStore>& devices) {
  std::ostringstream out;
  out << "{\n  \"devices\": {";
  bool first_device = true;
  for (const auto& [address, store] : devices) {
    out << (first_device ? "\n" : ",\n") << "    \"" << static_cast<unsigned>(address) << "\": {";
    first_device = false;
    for (std::size_t i = 0; i < kAreas.size(); ++i) {
      out << (i == 0 ? "\n" : ",\n") << "      \"" << static_cast<unsigned>(kAreas[i]) << "\": ";
      AppendArea(out, *store.FindArea(kAreas[i]));
    }
    out << "\n    }";
  }
  out << (first_device ? "}\n}\n" : "\n  }\n}\n");
  return out.str();
}

}  // namespace tq8031sim
