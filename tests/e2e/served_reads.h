// What a record must hold, taken from outside the driver: the record's layout as a
// literal table (record_blocks.h), and the register values the simulator says it sent
// (--log-reads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_blocks.h"

/// One line of the simulator's read log.
struct ServedRead {
  int address = -1;
  int area = -1;
  int start = -1;
  int count = -1;
  std::vector<unsigned char> data;
  std::string faults;
};

/// Every data reply the simulator logged, in order (empty when there is no log).
std::vector<ServedRead> ReadServedLog(const std::string& path);

/// The register value that bus `address` sent for (area, reg) in a faultless reply;
/// nullopt when it never did, or sent two different values.
std::optional<unsigned char> ServedRegister(const std::vector<ServedRead>& reads, int address,
                                            int area, int reg);

/// The differences between a record's register blocks and what the simulator sent,
/// one per line; empty when every block holds the registers served.
std::string RecordDifferences(const std::vector<unsigned char>& record,
                              const std::vector<ServedRead>& reads, int address);

/// The differences between the reads served and `rounds` whole rounds of the table,
/// in order; empty when they match.
std::string RoundDifferences(const std::vector<ServedRead>& reads, std::size_t rounds);

/// Bytes of a lower- or upper-case hexadecimal text.
std::vector<unsigned char> FromHex(const std::string& hex);
