#include "reference_pages.h"

#include <cctype>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsValueName(const std::string& word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!std::isupper(static_cast<unsigned char>(c)) && c != '|' && c != '_') return false;
  }
  return true;
}

// One word of a synopsis: options bold, value names italic, brackets and bars plain.
std::string SynopsisWord(const std::string& word) {
  std::string::size_type begin = 0, end = word.size();
  while (begin < end && (word[begin] == '[' || word[begin] == '(')) ++begin;
  while (end > begin && (word[end - 1] == ']' || word[end - 1] == ')')) --end;
  const std::string core = word.substr(begin, end - begin);
  std::string styled = RoffText(core);
  if (!core.empty() && core[0] == '-') {
    styled = "\\fB" + styled + "\\fR";
  } else if (IsValueName(core)) {
    styled = "\\fI" + styled + "\\fR";
  } else if (core != "|" && core != "qrxhost") {
    styled = "\\fB" + styled + "\\fR";
  }
  return word.substr(0, begin) + styled + word.substr(end);
}

std::string SynopsisLine(const std::string& line) {
  std::string out;
  std::string::size_type start = 0;
  while (start < line.size()) {
    auto end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    if (!out.empty()) out += ' ';
    out += word == "qrxhost" ? "\\fBqrxhost\\fR" : SynopsisWord(word);
    start = end + 1;
  }
  return out;
}

std::string OptionHead(const HostOptionDoc& option) {
  std::string head = "\\fB" + RoffText(option.name) + "\\fR";
  if (!option.value_names.empty()) head += " \\fI" + RoffText(option.value_names) + "\\fR";
  return head;
}

std::string Capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// What a value must be, as a reader of the reference wants it.
std::string ValueText(const SchemaNode& node) {
  switch (node.kind) {
    case SchemaNode::Kind::kObject:
      return "an object (below)";
    case SchemaNode::Kind::kMapOf:
      return "an object of any member names, each " + ValueText(*node.element);
    case SchemaNode::Kind::kArrayOf:
      return node.description + ", each " + ValueText(*node.element);
    default:
      return node.description;
  }
}

struct Table {
  std::string path;
  const SchemaNode* node;
};

const SchemaNode* ElsewhereAt(const std::vector<JudgedElsewhere>& elsewhere,
                              const std::string& path) {
  for (const JudgedElsewhere& entry : elsewhere) {
    if (entry.path == path) return entry.node;
  }
  return nullptr;
}

// The objects a member's value holds, if any, through lists, maps and alternatives: each
// with its path in the reference ("devices[]", "ports.*") and its node.
void ObjectsUnder(const SchemaNode* node, std::string path, std::vector<Table>& tables) {
  while (node != nullptr) {
    switch (node->kind) {
      case SchemaNode::Kind::kObject:
        tables.push_back({path, node});
        return;
      case SchemaNode::Kind::kOneOf:
        for (const SchemaNode* alternative : node->alternatives) {
          ObjectsUnder(alternative, path, tables);
        }
        return;
      case SchemaNode::Kind::kArrayOf:
        path += "[]";
        break;
      case SchemaNode::Kind::kMapOf:
        path += ".*";
        break;
      default:
        return;
    }
    node = node->element;
  }
}

}  // namespace

std::string RoffText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '|' || c == '<' || c == '>' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ManSynopsis(const std::vector<HostCommandDoc>& commands) {
  std::string out;
  for (const HostCommandDoc& command : commands) {
    for (const std::string& line : Lines(command.synopsis)) out += SynopsisLine(line) + "\n.br\n";
  }
  out += SynopsisLine("qrxhost help [COMMAND]") + "\n.br\n";
  out += SynopsisLine("qrxhost --version") + "\n";
  return out;
}

std::string ManCommands(const std::vector<HostCommandDoc>& commands) {
  std::string out;
  for (const HostCommandDoc& command : commands) {
    out +=
        ".TP\n.B " + RoffText(command.word) + "\n" + RoffText(Capitalised(command.summary)) + ".\n";
  }
  return out;
}

std::string ManOptions(const std::vector<HostCommandDoc>& commands) {
  std::string out;
  for (const HostCommandDoc& command : commands) {
    out += ".SS \"qrxhost " + RoffText(command.word) + "\"\n";
    for (const HostOptionDoc& option : command.options) {
      out += ".TP\n" + OptionHead(option) + "\n";
      for (const std::string& line : Lines(option.help)) out += RoffText(line) + "\n";
    }
  }
  return out;
}

std::string SiteMembers(const SchemaNode& site, const std::vector<JudgedElsewhere>& elsewhere) {
  std::vector<Table> tables{{"", &site}};
  std::string out;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const Table table = tables[i];
    // A value that takes one of several objects has a table for each form.
    const bool other_form = i > 0 && tables[i - 1].path == table.path;
    out += "### " + (table.path.empty() ? std::string("The top level") : "`" + table.path + "`") +
           (other_form ? ", the other form" : "") +
           "\n\n| member | value | meaning |\n|---|---|---|\n";
    for (const SchemaMember& member : table.node->members) {
      const std::string path = table.path.empty() ? member.name : table.path + "." + member.name;
      const SchemaNode* judged = ElsewhereAt(elsewhere, path);
      const SchemaNode& node = judged != nullptr ? *judged : *member.node;
      std::string meaning = Capitalised(member.doc);
      if (member.required) meaning = "Required. " + meaning;
      for (const auto& pair : table.node->exclusive) {
        if (member.name == std::string(pair.first) || member.name == std::string(pair.second)) {
          const char* other = member.name == std::string(pair.first) ? pair.second : pair.first;
          meaning += " (not together with " + std::string(other) + ")";
        }
      }
      out += "| `" + path + "` | " + MarkdownCell(ValueText(node)) + " | " + MarkdownCell(meaning) +
             " |\n";
      ObjectsUnder(&node, path, tables);
    }
    out += "\n";
  }
  return out;
}

bool FillTemplate(const std::string& tmpl,
                  const std::vector<std::pair<std::string, std::string>>& fills, std::string& out,
                  std::string& error) {
  out = tmpl;
  for (const auto& fill : fills) {
    const std::string marker = "@" + fill.first + "@";
    const auto at = out.find(marker);
    if (at == std::string::npos) {
      error = "the template has no " + marker;
      return false;
    }
    out.replace(at, marker.size(), fill.second);
  }
  return true;
}
