// A small schema for JSON files, as a table of members checked recursively: every
// member a file may hold is one row, so a misspelt or misplaced member anywhere is
// an error that names its path ("devices[1].contols"), and a new member is one
// more row. The site file's table is in site_schema.cpp.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Finding {
  enum class Severity { kError, kWarning };
  Severity severity = Severity::kError;
  std::string path;  ///< where in the file: "devices[1].controls[0].code"; empty for the whole
  std::string what;  ///< what is wrong, without the path
};

/// "PATH: WHAT", or WHAT alone when the path is empty.
std::string FindingText(const Finding& finding);
bool HasErrors(const std::vector<Finding>& findings);

struct SchemaNode;

struct SchemaMember {
  const char* name;
  const SchemaNode* node;
  bool required = false;
  /// What the member means, for the site file's reference (generated from these rows).
  const char* doc = "";
};

struct SchemaNode {
  enum class Kind {
    kObject,   ///< only the listed members
    kMapOf,    ///< an object with any member names, each value an `element`
    kArrayOf,  ///< a list of `element`s
    kText,
    kBool,
    kInteger,    ///< a whole number from `min` to `max`
    kNumber,     ///< any finite number from `min` to `max`
    kAnyObject,  ///< an object judged elsewhere (a device's own configuration)
    kOneOf,      ///< any one of `alternatives`
  };
  Kind kind = Kind::kObject;
  std::vector<SchemaMember> members;            ///< kObject
  const SchemaNode* element = nullptr;          ///< kMapOf, kArrayOf
  std::vector<const SchemaNode*> alternatives;  ///< kOneOf
  double min = 0, max = 0;                      ///< kInteger, kNumber
  bool non_empty = false;                       ///< kText, kArrayOf
  /// Members of a kObject that may not stand together.
  std::vector<std::pair<const char*, const char*>> exclusive;
  /// What a value must be, for messages: "a whole number from 0 to 255".
  std::string description;
};

SchemaNode TextNode(bool non_empty = true);
SchemaNode BoolNode();
SchemaNode IntegerNode(double min, double max);
SchemaNode NumberNode(double min, double max);
SchemaNode AnyObjectNode();
SchemaNode ObjectNode(std::vector<SchemaMember> members,
                      std::vector<std::pair<const char*, const char*>> exclusive = {});
SchemaNode ArrayNode(const SchemaNode* element, bool non_empty = false);
SchemaNode MapNode(const SchemaNode* element);
SchemaNode OneOfNode(std::vector<const SchemaNode*> alternatives, std::string description);

/// Checks `value` at `path` against `node` and everything under it; appends what is wrong.
void CheckAgainstSchema(const Json::Value& value, const SchemaNode& node, const std::string& path,
                        std::vector<Finding>& findings);

/// The path of member `name` under `path`: "a.b", or "a[\"/dev/x\"]" for names that
/// are not plain words.
std::string MemberPath(const std::string& path, const std::string& name);
std::string IndexPath(const std::string& path, std::size_t index);

/// True when `a` becomes `b` by one letter added, dropped, changed, or two
/// neighbours swapped.
bool OneLetterApart(const std::string& a, const std::string& b);
