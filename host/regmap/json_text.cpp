/*
 * Parses JSON text and rejects unexpected object members. The error texts begin with a verb so
 * that a caller can put its subject in front, as in "control 2 has an unknown member".
 */
#include "json_text.h"

#include <memory>

namespace regmap::detail {

bool ParseJsonText(const std::string& text, const Json::CharReaderBuilder& builder,
                   Json::Value& root, std::string& error) {
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string why;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &why);
  } catch (const Json::Exception& e) {
    why = e.what();  // nesting deeper than the reader's limit
  }
  // Line ends at the tail of the parser's message are cut so that callers can build on the text.
  if (!parsed) {
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    error = "is not valid JSON: " + why;
  }
  return parsed;
}

bool OnlyKnownMembers(const Json::Value& object, std::initializer_list<const char*> known,
                      std::string& error) {
  // `object` must be an object or null; getMemberNames raises an error for other types.
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) {
      error = "has an unknown member \"" + name + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace regmap::detail
