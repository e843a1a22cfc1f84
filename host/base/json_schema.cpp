/*
 * Checks a parsed JSON value against a tree of SchemaNode rows and gathers what is wrong, each
 * finding with the path where it lies. CheckAgainstSchema judges the value's own type and range
 * first and only then descends into members or elements, so a list where an object belongs gives
 * one finding and not a trail of them. The builder functions make the nodes, which hold plain
 * pointers to child nodes and member names; those must outlive every check. Findings are appended
 * to the caller's vector, so one list can collect several checks.
 */
#include "json_schema.h"

#include <cmath>
#include <cstdio>

namespace {

using Kind = SchemaNode::Kind;

// %.15g prints whole bounds without a fraction, 255 as "255", and turns to an exponent from 1e+15
// on. The longest result, with sign, point and exponent, stays well under 32 characters.
std::string NumberText(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.15g", v);
  return text;
}

// The ranges are spelled out in ASCII, so the locale plays no part and a name with other letters
// gets quoted. A digit may not come first: "a1" is plain, "1a" is not.
bool IsPlainWord(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A quote or backslash inside the name gets a backslash, so the closing quote of a path stays
// recognisable.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Whatever is added here is an error, so a list filled only by these checks has errors as soon as
// it is not empty.
void Add(std::vector<Finding>& findings, const std::string& path, std::string what) {
  findings.push_back({Finding::Severity::kError, path, std::move(what)});
}

// The result points into node.members and holds only while that vector is unchanged.
const SchemaMember* Known(const SchemaNode& node, const std::string& name) {
  for (const SchemaMember& m : node.members) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The first row close enough wins, in table order. MeantAlternative also uses the empty result as
// its "nothing similar" answer.
std::string Suggestion(const SchemaNode& node, const std::string& name) {
  for (const SchemaMember& m : node.members) {
    if (OneLetterApart(name, m.name)) return std::string(" (did you mean \"") + m.name + "\"?)";
  }
  return "";
}

// Expects an object, which HasTheRightShape has settled before. An unknown member is reported but
// not entered, since no node describes what is under it.
void CheckObject(const Json::Value& value, const SchemaNode& node, const std::string& path,
                 std::vector<Finding>& findings) {
  for (const std::string& name : value.getMemberNames()) {
    const SchemaMember* member = Known(node, name);
    if (member == nullptr) {
      Add(findings, MemberPath(path, name), "unknown member" + Suggestion(node, name));
      continue;
    }
    CheckAgainstSchema(value[name], *member->node, MemberPath(path, name), findings);
  }
  // A missing member has no place of its own, so the finding carries the path of the object that
  // lacks it.
  for (const SchemaMember& m : node.members) {
    if (m.required && !value.isMember(m.name)) {
      Add(findings, path, std::string("needs \"") + m.name + "\"");
    }
  }
  // Only the listed pairs are compared: three members that exclude one another need three pairs.
  for (const auto& [a, b] : node.exclusive) {
    if (value.isMember(a) && value.isMember(b)) {
      Add(findings, path, std::string("has both \"") + a + "\" and \"" + b + "\"; give one");
    }
  }
}

// Both bounds are allowed values. The type is tested before asDouble, which can't convert every
// kind of value.
bool InRange(const Json::Value& value, const SchemaNode& node) {
  if (!value.isNumeric()) return false;
  const double v = value.asDouble();
  // NaN compares false with both bounds and would pass them, so finiteness is tested on its own.
  if (!std::isfinite(v) || v < node.min || v > node.max) return false;
  // isIntegral looks at the value and not its spelling: 3.0 passes as a whole number, 3.5 does
  // not.
  return node.kind != Kind::kInteger || value.isIntegral();
}

// Each alternative is tried in full depth with a list of its own, so findings from those that fail
// never reach the caller. With no alternatives nothing matches.
bool MatchesOne(const Json::Value& value, const SchemaNode& node, const std::string& path) {
  for (const SchemaNode* alternative : node.alternatives) {
    std::vector<Finding> trial;
    CheckAgainstSchema(value, *alternative, path, trial);
    if (!HasErrors(trial)) return true;
  }
  return false;
}

// False when the value's type or range is wrong; members and elements are checked after.
bool HasTheRightShape(const Json::Value& value, const SchemaNode& node, const std::string& path) {
  switch (node.kind) {
    case Kind::kObject:
    case Kind::kMapOf:
    case Kind::kAnyObject:
      return value.isObject();
    case Kind::kArrayOf:
      return value.isArray() && !(node.non_empty && value.empty());
    case Kind::kText:
      return value.isString() && !(node.non_empty && value.asString().empty());
    case Kind::kBool:
      return value.isBool();
    case Kind::kInteger:
    case Kind::kNumber:
      return InRange(value, node);
    case Kind::kOneOf:
      return MatchesOne(value, node, path);
  }
  // Reached only when kind holds something outside the enum; the value is then refused.
  return false;
}

// The description is put after "must be " in a finding, so it has to read on from there, as "a
// list" does.
SchemaNode Leaf(Kind kind, std::string description) {
  SchemaNode node;
  node.kind = kind;
  node.description = std::move(description);
  return node;
}

}  // namespace

std::string FindingText(const Finding& f) {
  return f.path.empty() ? f.what : f.path + ": " + f.what;
}

bool HasErrors(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::kError) return true;
  }
  return false;
}

SchemaNode TextNode(bool non_empty) {
  SchemaNode node = Leaf(Kind::kText, non_empty ? "a text that is not empty" : "a text");
  node.non_empty = non_empty;
  return node;
}

SchemaNode BoolNode() { return Leaf(Kind::kBool, "true or false"); }

// The bounds are doubles, exact for whole numbers up to 2^53; beyond that the value is rounded
// before it is compared.
SchemaNode IntegerNode(double min, double max) {
  SchemaNode node =
      Leaf(Kind::kInteger, "a whole number from " + NumberText(min) + " to " + NumberText(max));
  node.min = min;
  node.max = max;
  return node;
}

SchemaNode NumberNode(double min, double max) {
  SchemaNode node =
      Leaf(Kind::kNumber, "a number from " + NumberText(min) + " to " + NumberText(max));
  node.min = min;
  node.max = max;
  return node;
}

SchemaNode AnyObjectNode() { return Leaf(Kind::kAnyObject, "an object"); }

// A name in `exclusive` needs a row in `members` too, or CheckObject reports it as unknown
// wherever it is used.
SchemaNode ObjectNode(std::vector<SchemaMember> members,
                      std::vector<std::pair<const char*, const char*>> exclusive) {
  SchemaNode node = Leaf(Kind::kObject, "an object");
  node.members = std::move(members);
  node.exclusive = std::move(exclusive);
  return node;
}

// Only the pointer is kept, and it is followed for each element of a checked list.
SchemaNode ArrayNode(const SchemaNode* element, bool non_empty) {
  SchemaNode node = Leaf(Kind::kArrayOf, non_empty ? "a list that is not empty" : "a list");
  node.element = element;
  node.non_empty = non_empty;
  return node;
}

// Any member name is accepted, so a misspelt one is not noticed here; an empty object passes.
SchemaNode MapNode(const SchemaNode* element) {
  SchemaNode node = Leaf(Kind::kMapOf, "an object");
  node.element = element;
  return node;
}

// The description is shown only when MeantAlternative finds no candidate; otherwise the findings
// come from that candidate.
SchemaNode OneOfNode(std::vector<const SchemaNode*> alternatives, std::string description) {
  SchemaNode node = Leaf(Kind::kOneOf, std::move(description));
  node.alternatives = std::move(alternatives);
  return node;
}

// The object alternative an object that matches none of them was meant as: the first
// that knows one of its members, or one a letter from it. Checking against it names what is wrong
// in detail.
const SchemaNode* MeantAlternative(const Json::Value& value, const SchemaNode& node) {
  if (node.kind != Kind::kOneOf || !value.isObject()) return nullptr;
  for (const SchemaNode* alternative : node.alternatives) {
    if (alternative->kind != Kind::kObject) continue;
    for (const std::string& name : value.getMemberNames()) {
      // One known or nearly known name decides, so when two alternatives share a member the
      // earlier one is chosen, even if the later fits better.
      if (Known(*alternative, name) != nullptr || !Suggestion(*alternative, name).empty()) {
        return alternative;
      }
    }
  }
  return nullptr;
}

void CheckAgainstSchema(const Json::Value& value, const SchemaNode& node, const std::string& path,
                        std::vector<Finding>& findings) {
  if (!HasTheRightShape(value, node, path)) {
    if (const SchemaNode* meant = MeantAlternative(value, node)) {
      // This alternative has already failed its trial in MatchesOne, so checking it again, now
      // into the caller's list, yields at least one finding.
      return CheckAgainstSchema(value, *meant, path, findings);
    }
    Add(findings, path, "must be " + node.description);
    return;
  }
  switch (node.kind) {
    case Kind::kObject:
      return CheckObject(value, node, path, findings);
    case Kind::kMapOf:
      for (const std::string& name : value.getMemberNames()) {
        CheckAgainstSchema(value[name], *node.element, MemberPath(path, name), findings);
      }
      return;
    case Kind::kArrayOf:
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        CheckAgainstSchema(value[i], *node.element, IndexPath(path, i), findings);
      }
      return;
    // Texts, booleans and numbers have nothing below them, a kAnyObject is left unopened, and a
    // kOneOf was checked to its full depth by MatchesOne.
    default:
      return;
  }
}

// Under "devices", the name "code" gives "devices.code" and "/dev/x" gives devices["/dev/x"]. At
// the top a plain name stands alone, without a leading point.
std::string MemberPath(const std::string& path, const std::string& name) {
  if (!IsPlainWord(name)) return path + "[" + Quoted(name) + "]";
  return path.empty() ? name : path + "." + name;
}

std::string IndexPath(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Compares bytes, so a changed letter that takes two bytes in UTF-8 may count as two changes.
// Equal texts are not one letter apart.
bool OneLetterApart(const std::string& a, const std::string& b) {
  if (a == b) return false;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return false;
  // Stops at the first difference, or at the end of the shorter text. For "contols" and "controls"
  // that is 4, and skipping the "r" of the longer leaves "ols" on both sides.
  std::size_t i = 0;
  while (i < shorter.size() && longer[i] == shorter[i]) ++i;
  if (longer.size() != shorter.size()) {
    return longer.compare(i + 1, std::string::npos, shorter, i, std::string::npos) == 0;
  }
  // Equal sizes and unequal texts keep i below the size, so i + 1 is a valid start for compare.
  // For "coed" and "code" this test fails at 2, and the crossed "e" and "d" are caught by the swap
  // test below.
  if (longer.compare(i + 1, std::string::npos, shorter, i + 1, std::string::npos) == 0) {
    return true;  // one letter changed
  }
  // Two neighbours swapped.
  return i + 1 < longer.size() && longer[i] == shorter[i + 1] && longer[i + 1] == shorter[i] &&
         longer.compare(i + 2, std::string::npos, shorter, i + 2, std::string::npos) == 0;
}
