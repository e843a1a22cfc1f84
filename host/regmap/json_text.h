// Reading the JSON files of this folder (layouts, maps, controls): one way to parse a
// text and to refuse members nobody reads, with the messages they share.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <initializer_list>
#include <string>

namespace regmap::detail {

/// Parses `text` with a reader `builder` makes; false and `error` ("is not valid JSON:
/// ...") otherwise, also for nesting deeper than the reader's limit.
bool ParseJsonText(const std::string& text, const Json::CharReaderBuilder& builder,
                   Json::Value& root, std::string& error);

/// Every member must be one of `known`: a misspelt member would otherwise be ignored.
bool OnlyKnownMembers(const Json::Value& object, std::initializer_list<const char*> known,
                      std::string& error);

}  // namespace regmap::detail
