// The history routes' requests and answers as text: what the query's arguments ask for,
// refused with the reason a 400 gives, and the JSON of the rows read. Pure: the time is
// an argument and nothing here touches the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "history.h"
#include "register_map.h"
#include "time_text.h"
#include "web_server.h"

inline constexpr std::uint64_t kDefaultRecordsLimit = 5000;
inline constexpr std::uint64_t kMaxRecordsLimit = 20000;
inline constexpr std::uint64_t kDefaultAuditLimit = 50;
inline constexpr std::uint64_t kMaxAuditLimit = 500;

/// The records route's arguments as they came ("" when absent).
struct RecordsArguments {
  std::string since, until, names, limit;
};

/// What the records route reads: rows taken at or after `since` and before `until`, at
/// most `limit`, with the map's entries `entries` (their places in the map, in the
/// order asked for).
struct RecordsRequest {
  std::int64_t since = 0;
  std::int64_t until = 0;
  std::uint64_t limit = kDefaultRecordsLimit;
  std::vector<std::size_t> entries;
};

/// Reads the arguments: since (default -1h) and until (default now, this second
/// included) as ParseHistoryTime takes them, until later than since; names among the
/// entries of `map` (default all; none without a map); limit from 1 to kMaxRecordsLimit.
/// False and `why` (naming the argument and what it takes) otherwise.
bool ParseRecordsRequest(const RecordsArguments& args, std::int64_t now,
                         const LocalMidnight& midnight, const regmap::RegisterMap* map,
                         RecordsRequest& out, std::string& why);
/// A whole number from 1 to `max` as `name` takes it; "" is `fallback`. False and `why`.
bool ParseLimit(const std::string& text, const char* name, std::uint64_t fallback,
                std::uint64_t max, std::uint64_t& limit, std::string& why);

/// {"device": NAME, "records": [{"time", "values"}], "thinned": bool}: each row's values
/// of `entries` decoded with `map` (null without a map, or for a row the map does not
/// read).
std::string RecordsJson(const std::string& device, const ThinnedRecords& rows,
                        const regmap::RegisterMap* map, const std::vector<std::size_t>& entries);
/// {"audit": [{"received", "origin", "text", "outcome", "result", "reason"}]}. Texts as
/// EscapeText makes them: a byte that is not valid UTF-8 reads "\xff", a control
/// character "\n" or "\u0001", a backslash "\\".
std::string AuditJson(const std::vector<AuditLine>& lines);
