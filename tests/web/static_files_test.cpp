// The web root's files as served: links carrying the root's version, entity tags and the
// If-None-Match header, and which URLs a browser may keep.
#include "static_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Each key is a file's URL path and each value its bytes. A link counts as the root's own only if
// its path is a key here.
const std::map<std::string, std::string> kRoot = {
    {"/index.html", "page"},     {"/static/app.css", "css"},    {"/static/overview.js", "js"},
    {"/static/common.js", "js"}, {"/static/sub/deep.js", "js"},
};

// A page's links are matched by their full /static path, a script's imports relative to the
// script: ./sub/deep.js in /static/overview.js means /static/sub/deep.js. A link gains the version
// only if that file is in kRoot, its closing quote is there and it has no query yet. The path
// decides how the text is read, so an import standing in a page is left alone.
TEST(StaticFiles, LinksToTheRootsStaticFilesCarryTheVersion) {
  const struct {
    const char* what;
    const char* path;
    const char* text;
    const char* expected;
  } cases[] = {
      {"a page's style and script", "/index.html",
       R"(<link rel="stylesheet" href="/static/app.css"><script type="module" src="/static/overview.js"></script>)",
       R"(<link rel="stylesheet" href="/static/app.css?v=V1"><script type="module" src="/static/overview.js?v=V1"></script>)"},
      {"a file in a folder of /static", "/index.html", R"(<script src="/static/sub/deep.js">)",
       R"(<script src="/static/sub/deep.js?v=V1">)"},
      {"a link to a file the root has not", "/index.html", R"(<script src="/static/gone.js">)",
       R"(<script src="/static/gone.js">)"},
      {"a link with a query of its own", "/index.html", R"(<a href="/static/app.css?x=1">)",
       R"(<a href="/static/app.css?x=1">)"},
      {"a link out of /static", "/index.html", R"(<a href="/device.html">)",
       R"(<a href="/device.html">)"},
      {"a link left open at the end", "/index.html", R"(<a href="/static/app.css)",
       R"(<a href="/static/app.css)"},
      {"a script's imports", "/static/overview.js",
       "import {a} from './common.js';\nimport {b} from './sub/deep.js';\n",
       "import {a} from './common.js?v=V1';\nimport {b} from './sub/deep.js?v=V1';\n"},
      {"a script's import of what the root has not", "/static/overview.js",
       "import {a} from './other.js';", "import {a} from './other.js';"},
      {"a style is left as it is", "/static/app.css", R"(a { background: url("/static/app.css") })",
       R"(a { background: url("/static/app.css") })"},
      {"a page's text that names no link", "/index.html", "from './common.js'",
       "from './common.js'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionLinks(c.path, c.text, kRoot, "V1"), c.expected) << c.what;
  }
}

TEST(StaticFiles, TheVersionChangesWithAnyFile) {
  const std::string v = RootVersion(kRoot);
  // Sixteen lower-case hex digits, and the same again for an unchanged root, so that links stay
  // equal while no file changes.
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
  EXPECT_EQ(RootVersion(kRoot), v);
  auto changed = kRoot;
  changed["/static/common.js"] = "js ";
  EXPECT_NE(RootVersion(changed), v) << "a file's bytes";
  auto renamed = kRoot;
  // The bytes and the number of files stay the same here, so only a version that takes in the
  // paths can change.
  renamed.erase("/static/common.js");
  renamed["/static/commons.js"] = "js";
  EXPECT_NE(RootVersion(renamed), v) << "a file's name";
  // The same bytes split differently between a path and its file.
  EXPECT_NE(RootVersion({{"/a", "bc"}}), RootVersion({{"/ab", "c"}}));
}

TEST(StaticFiles, EntityTagsAreQuotedAndFollowTheBytes) {
  const std::string tag = EntityTag("let x = 1;");
  // Two quotes and at least one character between them; stopping here also keeps front and back
  // off an empty string.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(EntityTag("let x = 1;"), tag);
  EXPECT_NE(EntityTag("let x = 2;"), tag);
}

TEST(StaticFiles, IfNoneMatchNamesTheTag) {
  const std::string tag = "\"abc\"";
  // The tag is compared whole, so neither "ab" nor "abcd" names "abc", and a W/ before it is
  // ignored, which is HTTP's weak comparison. A star names whatever tag there is; unquoted or
  // unclosed text names none.
  const struct {
    const char* header;
    bool names;
  } cases[] = {
      {"\"abc\"", true},         {"W/\"abc\"", true}, {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\"", true}, {"*", true},         {"\"abcd\"", false},
      {"\"ab\"", false},         {"abc", false},      {"", false},
      {"\"abc", false},          {"W/", false},       {"\"x\", abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoneMatchNames(c.header, tag), c.names) << c.header;
}

TEST(StaticFiles, OnlyStaticFilesOfTheCurrentVersionAreKept) {
  // The current version in the query is not enough for a page: /index.html stays false with V1,
  // since a kept page would go on linking to the old version's files. Under /static an older or
  // missing version is false as well.
  const struct {
    const char* path;
    const char* asked;
    bool kept;
  } cases[] = {
      {"/static/app.css", "V1", true}, {"/static/app.css", "V0", false},
      {"/static/app.css", "", false},  {"/index.html", "V1", false},
      {"/device.html", "V1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeptUntilChanged(c.path, c.asked, "V1"), c.kept) << c.path << " v=" << c.asked;
  }
}

}  // namespace
