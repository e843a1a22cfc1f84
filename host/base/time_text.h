// Times as an operator writes them on a command line or in a query: an instant, a date
// or a time before now. Pure: the clock and the local calendar are given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// Seconds since 1970 of local midnight at the start of a date; nullopt when there is none.
using LocalMidnight = std::function<std::optional<std::int64_t>(int year, int month, int day)>;
/// The machine's own local midnight (mktime).
std::optional<std::int64_t> MachineLocalMidnight(int year, int month, int day);

/// A time as --since and --until take it, in seconds since 1970: RFC 3339 with its offset
/// or Z ("2026-12-18T13:45:00+01:00", fractions of a second dropped), a date alone (local
/// midnight at its start) or a time before `now`: "-90s", "-30m", "-1h", "-7d". False and
/// `error` (naming the text and the forms) otherwise.
bool ParseHistoryTime(std::string_view text, std::int64_t now, const LocalMidnight& midnight,
                      std::int64_t& seconds, std::string& error);
