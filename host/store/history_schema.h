// What marks a database file as this host's history, and the layout its tables have.
#pragma once

#include <cstdint>

namespace history_schema {

// Marks the database file as this host's history ("QRXH"), so a foreign one is refused.
constexpr int64_t kApplicationId = 0x51525848;
// The layout of the tables; a file with a higher number comes from a newer host.
constexpr int64_t kSchemaVersion = 2;

}  // namespace history_schema
