/*
 * Stands between the web routes and the history: arguments go in as text and come out as a checked
 * request, and the rows read come back out as JSON. ParseRecordsRequest turns names into places in
 * the register map, and RecordsJson needs those places together with the same map. Each parser
 * stops at the first bad argument and puts that argument's name at the front of its reason. Text
 * taken from the request is escaped before it is quoted in a reason.
 */
#include "records_query.h"

#include <algorithm>

#include "log.h"
#include "web_json.h"

namespace {

constexpr char kDefaultSince[] = "-1h";

// A null fallback means that an absent argument stands for the present moment; otherwise the
// fallback text is parsed just as if the caller had sent it.
bool ParseTimeArgument(const char* name, const std::string& text, const char* fallback,
                       std::int64_t now, const LocalMidnight& midnight, std::int64_t& seconds,
                       std::string& why) {
  if (text.empty() && fallback == nullptr) {
    seconds = now + 1;  // up to now, this second included
    return true;
  }
  std::string error;
  if (ParseHistoryTime(text.empty() ? fallback : text, now, midnight, seconds, error)) return true;
  why = std::string(name) + ": " + error;
  return false;
}

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // At the last name the comma is npos, and the oversized count makes substr take the rest.
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", so a stray comma is looked up as an
    // empty name.
    names.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + EscapeText(n) + "\"";
  return text;
}

// The map's entries by the names asked for, in that order and each once.
bool PickEntries(const std::string& text, const regmap::RegisterMap* map,
                 std::vector<std::size_t>& entries, std::string& why) {
  entries.clear();
  if (map == nullptr) {
    // Without a map there is nothing to choose from: no names is a valid request with no entries,
    // but a name cannot be met.
    if (text.empty()) return true;
    why = "names: this device has no register map, so its records have no named values";
    return false;
  }
  const auto& all = map->Entries();
  if (text.empty()) {
    for (std::size_t i = 0; i < all.size(); ++i) entries.push_back(i);
    return true;
  }
  std::vector<std::string> unknown;
  for (const std::string& name : SplitNames(text)) {
    const auto at = std::find_if(all.begin(), all.end(),
                                 [&](const regmap::RegisterEntry& e) { return e.name == name; });
    if (at == all.end()) {
      // The search goes on after an unknown name, so the reason can list all of them at once.
      unknown.push_back(name);
      continue;
    }
    const auto index = static_cast<std::size_t>(at - all.begin());
    // "b,a,b" keeps the places of b and a, in that order.
    if (std::find(entries.begin(), entries.end(), index) == entries.end()) entries.push_back(index);
  }
  if (unknown.empty()) return true;
  std::vector<std::string> known;
  for (const auto& e : all) known.push_back(e.name);
  why = "names: no entry " + JoinQuoted(unknown) + " in this device's register map; it has " +
        JoinQuoted(known);
  return false;
}

// An absent text becomes a bare null, which keeps it apart from an empty one.
std::string Nullable(const std::optional<std::string>& text) {
  return text ? JsonString(EscapeText(*text)) : "null";
}

}  // namespace

bool ParseLimit(const std::string& text, const char* name, std::uint64_t fallback,
                std::uint64_t max, std::uint64_t& limit, std::string& why) {
  if (text.empty()) {
    limit = fallback;
    return true;
  }
  // Digits only, and no more of them than the largest limit has: nothing can wrap.
  const std::string largest = std::to_string(max);
  // For a largest limit of 20000, "100000" fails here on its length, while "99999" passes and is
  // refused by the comparison with max. Leading zeros count as digits, so "00005" is 5 but
  // "000005" is refused.
  bool digits = text.size() <= largest.size();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  // The conversion runs only on checked digits, since stoull throws on text that has none. The 0
  // used otherwise is below the allowed range.
  const std::uint64_t value = digits ? std::stoull(text) : 0;
  if (!digits || value < 1 || value > max) {
    why = std::string(name) + ": \"" + EscapeText(text) + "\" is not a whole number from 1 to " +
          largest;
    return false;
  }
  limit = value;
  return true;
}

bool ParseRecordsRequest(const RecordsArguments& args, std::int64_t now,
                         const LocalMidnight& midnight, const regmap::RegisterMap* map,
                         RecordsRequest& out, std::string& why) {
  // Starts from the defaults, so nothing of an earlier request remains. After a failure the output
  // may be partly filled and must not be used.
  out = RecordsRequest{};
  if (!ParseTimeArgument("since", args.since, kDefaultSince, now, midnight, out.since, why) ||
      !ParseTimeArgument("until", args.until, nullptr, now, midnight, out.until, why)) {
    return false;
  }
  // Equal times are refused too, because the range leaves out its end and would hold no rows.
  if (out.until <= out.since) {
    why = "until (" + (args.until.empty() ? std::string("now") : EscapeText(args.until)) +
          ") must be later than since (" +
          (args.since.empty() ? std::string(kDefaultSince) : EscapeText(args.since)) + ")";
    return false;
  }
  return ParseLimit(args.limit, "limit", kDefaultRecordsLimit, kMaxRecordsLimit, out.limit, why) &&
         PickEntries(args.names, map, out.entries, why);
}

// Expects entries to hold places in this very map; they index it without a check. One text is
// built row by row, and a row that cannot be decoded keeps its time and gets null values.
std::string RecordsJson(const std::string& device, const ThinnedRecords& rows,
                        const regmap::RegisterMap* map, const std::vector<std::size_t>& entries) {
  std::vector<std::string> keys;  // each entry's quoted name and colon, made once
  if (map != nullptr) {
    for (std::size_t e : entries) keys.push_back(JsonString(map->Entries()[e].name) + ":");
  }
  // Decoded values are looked up by place in the map, so the buffer covers the whole map even when
  // one entry was asked for.
  std::vector<double> values(map != nullptr ? map->Size() : 0);
  std::string text = "{\"device\":" + JsonString(device) + ",\"records\":[";
  // A guess of 40 bytes per row and 24 per value: 1000 rows of 3 entries reserve about 112000
  // bytes. The text still grows if that falls short.
  text.reserve(text.size() + rows.records.size() * (40 + entries.size() * 24));
  char number[32];
  bool first = true;
  for (const StoredRecord& r : rows.records) {
    text += first ? "{\"time\":" : ",{\"time\":";
    first = false;
    text += JsonTime(static_cast<double>(r.unix_time));
    text += ",\"values\":";
    // The null test must come first, as Decode is called through the map.
    if (map == nullptr ||
        !map->Decode(r.record_id, r.bytes.data(), r.bytes.size(), values.data())) {
      text += "null}";
      continue;
    }
    text += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) text += ',';
      text += keys[i];
      const regmap::RegisterEntry& entry = map->Entries()[entries[i]];
      // FormatValue fills the buffer and returns the length to append, so no terminator is needed.
      text.append(number, regmap::FormatValue(values[entries[i]],
                                              entry.type == regmap::ValueType::kF32, number));
    }
    text += "}}";
  }
  text += "],\"thinned\":";
  text += rows.thinned ? "true}" : "false}";
  return text;
}

std::string AuditJson(const std::vector<AuditLine>& lines) {
  std::string text = "{\"audit\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const AuditLine& a = lines[i];
    if (i > 0) text += ',';
    // Escaping comes before the JSON quoting, so bytes that are not valid UTF-8 have become plain
    // text by the time the string is quoted.
    text += "{\"received\":" + JsonString(EscapeText(a.received)) +
            ",\"origin\":" + JsonString(EscapeText(a.origin)) +
            ",\"text\":" + JsonString(EscapeText(a.text)) +
            ",\"outcome\":" + JsonString(EscapeText(a.outcome)) +
            ",\"result\":" + (a.result ? std::to_string(*a.result) : "null") +
            ",\"reason\":" + Nullable(a.reason) + "}";
  }
  return text + "]}";
}
