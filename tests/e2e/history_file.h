// Reading a host's history database from the outside, as a check after the fact.
#pragma once

#include <string>
#include <vector>

struct HistoryContents {
  std::string integrity;         ///< what PRAGMA integrity_check says ("ok")
  std::vector<std::string> hex;  ///< the records' bytes, oldest first, lower-case hex
};

/// Opens the database without the host's code; empty contents when it cannot.
HistoryContents ReadHistory(const std::string& path);
