// The reference pages made from the program's own tables, so that they cannot fall
// behind it: the manual page from the option table, the site file's reference from
// the schema. Pure: templates in, text out; write_docs.cpp does the files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host_options.h"
#include "json_schema.h"

/// A member whose value the schema takes as any object because another schema judges
/// it (the site file's "mqtt"): its members are documented from that schema.
struct JudgedElsewhere {
  std::string path;  ///< "mqtt"
  const SchemaNode* node;
};

/// `text` with roff's special characters escaped, safe in filled text and at a line's start.
std::string RoffText(const std::string& text);
/// `text` safe in a Markdown table cell.
std::string MarkdownCell(const std::string& text);

/// The SYNOPSIS, COMMANDS and OPTIONS parts of the manual page, in roff.
std::string ManSynopsis(const std::vector<HostCommandDoc>& commands);
std::string ManCommands(const std::vector<HostCommandDoc>& commands);
std::string ManOptions(const std::vector<HostCommandDoc>& commands);

/// One table per object of the schema, every member a row: its path, its value, its doc.
std::string SiteMembers(const SchemaNode& site, const std::vector<JudgedElsewhere>& elsewhere);

/// `tmpl` with the "@NAME@" of every fill replaced; false and `error` when the template
/// lacks one.
bool FillTemplate(const std::string& tmpl,
                  const std::vector<std::pair<std::string, std::string>>& fills, std::string& out,
                  std::string& error);
