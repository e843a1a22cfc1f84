/*
 * Checks the driver's records against what the simulator logged as sent, so that a wrong byte or a
 * wrong request shows up as readable text. ReadServedLog turns the log into a list of reads in
 * order, ServedRegister looks up one register in that list, and RecordDifferences does so for
 * every byte of the blocks in kRecordBlocks. RoundDifferences compares the order of the requests
 * with the same table. Nothing is shared between calls, and an empty text means no difference.
 */
#include "served_reads.h"

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <sstream>

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  // Takes two digits at a time; an odd last digit is dropped, so "0a1" gives the one byte 10.
  // std::stoi throws when a pair does not start with a hexadecimal digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<ServedRead> ReadServedLog(const std::string& path) {
  std::vector<ServedRead> reads;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    Json::Value value;
    // A line that is not a whole JSON object is passed over, and a log that cannot be opened gives
    // an empty list.
    if (!Json::Reader().parse(line, value) || !value.isObject()) continue;
    ServedRead read;
    read.address = value["address"].asInt();
    read.area = value["area"].asInt();
    read.start = value["start"].asInt();
    read.count = value["count"].asInt();
    read.data = FromHex(value["data"].asString());
    read.faults = value["faults"].asString();
    reads.push_back(read);
  }
  return reads;
}

std::optional<unsigned char> ServedRegister(const std::vector<ServedRead>& reads, int address,
                                            int area, int reg) {
  std::optional<unsigned char> value;
  for (const ServedRead& read : reads) {
    if (read.address != address || read.area != area || !read.faults.empty()) continue;
    // The range comes from the bytes sent, not from the count asked for: start 1 with 14 bytes
    // covers registers 1 to 14.
    if (reg < read.start || reg >= read.start + static_cast<int>(read.data.size())) continue;
    const unsigned char served = read.data[static_cast<std::size_t>(reg - read.start)];
    // After two different values there is no telling which one a record should hold, so none is
    // returned.
    if (value && *value != served) return std::nullopt;
    value = served;
  }
  return value;
}

std::string RecordDifferences(const std::vector<unsigned char>& record,
                              const std::vector<ServedRead>& reads, int address) {
  std::ostringstream out;
  if (record.size() != kRecordSize) {
    out << "the record has " << record.size() << " bytes, not " << kRecordSize << "\n";
  }
  for (const RecordBlock& block : kRecordBlocks) {
    for (int k = 0; k < block.count; ++k) {
      const std::size_t at = block.offset + static_cast<unsigned int>(k);
      const auto served = ServedRegister(reads, address, block.area, block.start + k);
      if (!served) {
        out << "step " << block.step << ": area " << block.area << " register " << block.start + k
            << " was never served (or changed)\n";
      } else if (at >= record.size() || record[at] != *served) {
        // A record that is too short is reported with -1 for each missing byte instead of being
        // read past its end.
        out << "step " << block.step << ": record byte " << at << " is "
            << (at < record.size() ? int(record[at]) : -1) << ", area " << block.area
            << " register " << block.start + k << " was " << int(*served) << "\n";
      }
    }
  }
  return out.str();
}

std::string RoundDifferences(const std::vector<ServedRead>& reads, std::size_t rounds) {
  std::ostringstream out;
  const std::size_t expected = rounds * kRecordBlocks.size();
  if (reads.size() != expected) out << reads.size() << " reads served, not " << expected << "\n";
  // Stops at the shorter of the two lengths; the difference in number was reported above. The
  // remainder below starts the table again with each round.
  for (std::size_t i = 0; i < reads.size() && i < expected; ++i) {
    const RecordBlock& block = kRecordBlocks[i % kRecordBlocks.size()];
    const ServedRead& read = reads[i];
    if (read.area != block.area || read.start != block.start || read.count != block.count) {
      out << "read " << i << " (step " << block.step << ") asked area " << read.area << " from "
          << read.start << " count " << read.count << ", not area " << block.area << " from "
          << block.start << " count " << block.count << "\n";
    }
  }
  return out.str();
}
