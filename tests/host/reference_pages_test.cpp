// The generated manual page and site file reference against what the program itself
// says: every option `qrxhost help COMMAND` prints has its entry in that command's
// part of the page, and every member of the site file's schema (the uplink's "mqtt"
// members included) has its row in site.md.
#include "reference_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mqtt_config.h"
#include "site_schema.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs the program under test with `words` as its arguments and returns what it printed on
// standard output. An exit status other than 0 is recorded as a failure together with the error
// output, but it does not stop the caller, which still gets whatever text was written.
std::string HelpText(const TempDir& dir, const std::vector<std::string>& words) {
  const std::string out = dir.File("help.out"), err = dir.File("help.err");
  std::vector<std::string> argv{QRXHOST};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildProcess help(argv, out, err);
  EXPECT_EQ(help.Wait(60s), 0) << ReadFile(err);
  const std::string text = ReadFile(out);
  // Successive calls in one directory use the same file names, so the output goes once it is read
  // and cannot be taken for that of the next run.
  std::remove(out.c_str());
  return text;
}

// Splits on newlines and drops them. An empty line inside the text is kept, which matters because
// CommandWords and OptionNames take it as the end of their section; a final newline adds no extra
// line.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "  check     validate ..." under "Commands:" in the overview.
std::vector<std::string> CommandWords(const std::string& overview) {
  std::vector<std::string> words;
  bool in_commands = false;
  for (const std::string& line : LinesOf(overview)) {
    if (line == "Commands:") {
      in_commands = true;
    } else if (in_commands && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      // The word runs from column 2 to the next blank: in "  check     validate" that blank is at
      // 7, so 5 characters are taken. Lines indented deeper are continued descriptions and fail
      // the test on line[2].
      words.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (in_commands && line.empty()) {
      break;
    }
  }
  return words;
}

// "  --port PATH   serial ..." and "  -h, --help   this text" under "Options:".
std::vector<std::string> OptionNames(const std::string& usage) {
  std::vector<std::string> names;
  bool in_options = false;
  for (const std::string& line : LinesOf(usage)) {
    if (line == "Options:") {
      in_options = true;
    } else if (in_options && line.rfind("  -", 0) == 0) {
      // "  -h, --help   this text" gives "-h," (its comma removed), then "--help", and stops at
      // "this", the first word without a dash.
      std::istringstream words(line);
      for (std::string word; words >> word && word[0] == '-';) {
        if (word.back() == ',') word.pop_back();
        names.push_back(word);
        // Without a comma the line has a single name, so a description that happens to begin with
        // a dash is not read as a second one.
        if (line.find(',') == std::string::npos) break;
      }
    } else if (in_options && line.empty()) {
      break;
    }
  }
  return names;
}

// The lines of the page from `.SS "HEADING"` to the next section or subsection.
std::vector<std::string> PagePart(const std::string& page, const std::string& heading) {
  std::vector<std::string> part;
  bool inside = false;
  for (const std::string& line : LinesOf(page)) {
    if (line == ".SS \"" + heading + "\"") {
      inside = true;
    } else if (inside && (line.rfind(".SS", 0) == 0 || line.rfind(".SH", 0) == 0)) {
      // The part stops before the next heading, and its own heading is left out as well. A heading
      // that is not on the page gives an empty part, which the caller reports.
      break;
    } else if (inside) {
      part.push_back(line);
    }
  }
  return part;
}

// Writes a name the way the page does, each hyphen as a roff minus: "--port" becomes "\-\-port".
std::string Roff(const std::string& name) {
  std::string out;
  for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// An entry is a ".TP" line followed by a line that starts with the option in bold. After the bold
// text there must be the end of the line or a blank before the argument. The loop bound keeps the
// look at the following line inside the part, also when the part is empty.
bool HasEntry(const std::vector<std::string>& part, const std::string& option) {
  const std::string head = "\\fB" + Roff(option) + "\\fR";
  for (std::size_t i = 0; i + 1 < part.size(); ++i) {
    if (part[i] == ".TP" && part[i + 1].rfind(head, 0) == 0 &&
        (part[i + 1].size() == head.size() || part[i + 1][head.size()] == ' '))
      return true;
  }
  return false;
}

// Takes the lists from the program's own help and looks each name up in the page, so a command or
// option added to the program without regenerating the page fails here.
TEST(ManPage, HasEveryCommandAndOptionTheHelpLists) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string page = ReadFile(QRX_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << QRX_MAN_PAGE;
  const std::vector<std::string> commands = CommandWords(HelpText(dir, {"help"}));
  // The overview lists at least the commands there were when this test was written.
  for (const char* known : {"poll", "check", "history", "info", "map"}) {
    // An overview that CommandWords could not read would give an empty list, and the loop below
    // would then pass without checking anything.
    EXPECT_NE(std::find(commands.begin(), commands.end(), known), commands.end()) << known;
  }
  for (const std::string& command : commands) {
    EXPECT_NE(page.find(".TP\n.B " + command + "\n"), std::string::npos)
        << "COMMANDS lacks " << command;
    const std::vector<std::string> part = PagePart(page, "qrxhost " + command);
    EXPECT_FALSE(part.empty()) << "no part for qrxhost " << command;
    const std::vector<std::string> options = OptionNames(HelpText(dir, {"help", command}));
    // The two help names plus at least one option of the command's own; fewer suggests that
    // OptionNames no longer understands the help text.
    EXPECT_GE(options.size(), 3u) << command;
    for (const std::string& option : options) {
      // The help options are looked for anywhere on the page, not in each command's part.
      if (option == "-h" || option == "--help") {
        EXPECT_NE(page.find("\\-h"), std::string::npos);
        EXPECT_NE(page.find("\\-\\-help"), std::string::npos);
        continue;
      }
      EXPECT_TRUE(HasEntry(part, option)) << "qrxhost " << command << " " << option;
    }
  }
}

// Every member's path, as the reference writes it: "[]" for each element of a list,
// ".*" for each member of a map.
void MemberPaths(const SchemaNode& node, const std::string& path, std::vector<std::string>& paths) {
  switch (node.kind) {
    case SchemaNode::Kind::kObject:
      for (const SchemaMember& member : node.members) {
        // The top level has an empty path and so gets no leading dot: "devices", then "devices[]"
        // for the element, then "devices[].map".
        const std::string below = path.empty() ? member.name : path + "." + member.name;
        paths.push_back(below);
        // The full path is compared, so just the top-level "mqtt" goes on into the uplink's own
        // schema instead of the member's node; a deeper member of that name would not.
        if (below == "mqtt") {
          MemberPaths(MqttSchema(), below, paths);
        } else {
          MemberPaths(*member.node, below, paths);
        }
      }
      break;
    case SchemaNode::Kind::kArrayOf:
      MemberPaths(*node.element, path + "[]", paths);
      break;
    case SchemaNode::Kind::kMapOf:
      MemberPaths(*node.element, path + ".*", paths);
      break;
    case SchemaNode::Kind::kOneOf:
      // Alternatives add nothing to the path. A member found in two of them is listed twice, which
      // merely repeats the lookup.
      for (const SchemaNode* alternative : node.alternatives) {
        MemberPaths(*alternative, path, paths);
      }
      break;
    default:
      break;
  }
}

// Collects the paths from the live schemas and expects each one, in backticks, as the first cell
// of a table row in the reference.
TEST(SiteReference, HasARowForEveryMemberOfTheSchema) {
  const std::string reference = ReadFile(QRX_SITE_REFERENCE);
  ASSERT_FALSE(reference.empty()) << QRX_SITE_REFERENCE;
  std::vector<std::string> paths;
  MemberPaths(SiteSchema(), "", paths);
  // Members there were when this test was written, at every depth.
  for (const char* known :
       {"devices[].remote_control[].signal_ids", "devices[].map", "devices[].controls[].value",
        "devices[].remote_control[].names", "ports.*.rs485.delay_after_send_ms",
        "mqtt.password_file", "history.keep_size", "comment"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), known), paths.end()) << known;
  }
  for (const std::string& path : paths) {
    EXPECT_NE(reference.find("\n| `" + path + "` | "), std::string::npos) << path;
  }
}

TEST(SiteReference, EveryMemberHasADocText) {
  // The uplink's schema is a second root because its members are described there, as in
  // MemberPaths.
  std::vector<const SchemaNode*> pending{&SiteSchema(), &MqttSchema()};
  while (!pending.empty()) {
    const SchemaNode* node = pending.back();
    pending.pop_back();
    if (node->element != nullptr) pending.push_back(node->element);
    for (const SchemaMember& member : node->members) {
      EXPECT_STRNE(member.doc, "") << member.name;
      pending.push_back(member.node);
    }
  }
}

TEST(ReferencePages, EscapeWhatRoffAndMarkdownWouldRead) {
  struct Case {
    const char* text;
    const char* roff;
    const char* markdown;
  };
  // A dot or a quote at the start of a line would be a roff request, so "\&" goes before it, while
  // the hyphens become "\-". In Markdown a bare "|" would end the table cell and "<" could open a
  // tag, so these get a backslash.
  const Case cases[] = {
      {"--port", "\\-\\-port", "--port"},
      {".TH not a request", "\\&.TH not a request", ".TH not a request"},
      {"'quoted", "\\&'quoted", "'quoted"},
      {"a\\b", "a\\eb", "a\\\\b"},
      {"PATH|off", "PATH|off", "PATH\\|off"},
      {"qrx/<client id>", "qrx/<client id>", "qrx/\\<client id\\>"},
      {"plain text", "plain text", "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoffText(c.text), c.roff) << c.text;
    EXPECT_EQ(MarkdownCell(c.text), c.markdown) << c.text;
  }
}

// A value whose marker is not in the template is an error, so a marker lost from the template
// cannot silently drop generated text.
TEST(ReferencePages, FillTemplateNamesAMissingMarker) {
  std::string out, error;
  EXPECT_TRUE(FillTemplate("a @X@ b", {{"X", "1"}}, out, error));
  EXPECT_EQ(out, "a 1 b");
  EXPECT_FALSE(FillTemplate("a b", {{"X", "1"}}, out, error));
  EXPECT_EQ(error, "the template has no @X@");
}

}  // namespace
