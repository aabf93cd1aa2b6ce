// The page as built into the program: byte for byte the files of web/ and of the fetched
// packages, every file it loads served with its type, and the host's facts filled in escaped.
#include "server/web/page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace qorzl::server {
namespace {

// Opens in binary mode so that no line-ending translation changes the bytes to be compared. A path
// that can't be opened gives an empty string rather than an error, so a caller has to check for
// emptiness itself.
std::string file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageTest, TheBuiltInFilesAreTheShippedOnes) {
  const std::string web = std::string(QORZL_SOURCE_DIR) + "/web/";
  const std::string npm = std::string(QORZL_WEB_NPM_DIR) + "/node_modules/@xterm/";
  const struct {
    std::string path;
    std::string_view built_in;
  } rows[] = {
      {web + "index.html", page_files::index_html()},
      {web + "qorzl.js", page_files::qorzl_js()},
      {web + "qorzl.css", page_files::qorzl_css()},
      {npm + "xterm/lib/xterm.js", page_files::xterm_js()},
      {npm + "xterm/css/xterm.css", page_files::xterm_css()},
      {npm + "addon-fit/lib/addon-fit.js", page_files::addon_fit_js()},
  };
  for (const auto& row : rows) {
    const std::string shipped = file(row.path);
    // A missing file reads as empty, which would equal an empty built-in view, so the row stops
    // here before the comparison.
    ASSERT_FALSE(shipped.empty()) << row.path;
    // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes instead of two
    // whole scripts.
    EXPECT_TRUE(row.built_in == shipped) << row.path << ": " << row.built_in.size()
                                         << " bytes built in, " << shipped.size() << " shipped";
  }
}

TEST(PageTest, EveryFileThePageLoadsIsServedWithItsType) {
  const auto assets = page_assets({});
  const std::string& page = assets.at("/index.html").body;
  // The # delimiters are needed because the pattern itself contains )" and that would end a plain
  // raw string. Group 1 is the text between the quotes.
  const std::regex link(R"#((?:src|href)="([^"]+)")#");
  int links = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    ++links;
    // Assets are keyed by absolute path while the page links by bare name, so "qorzl.js" is looked
    // up as "/qorzl.js".
    const auto asset = assets.find("/" + name);
    ASSERT_NE(asset, assets.end()) << name;
    // A name without .js is expected to be a style sheet, so linking another kind of file needs a
    // new case here.
    const std::string type =
        name.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
    EXPECT_EQ(asset->second.content_type, type) << name;
  }
  // Without the count, a pattern that matched nothing would let the loop pass without checking a
  // single link.
  EXPECT_EQ(links, 5);
  EXPECT_EQ(assets.at("/index.html").content_type, "text/html; charset=utf-8");
}

TEST(PageTest, TheHostsFactsFilledInEscaped) {
  const PageFacts facts{
      .host = "Tom & Jerry's <dir>", .telnet = "dir.example:2323", .ssh = "dir.example:2222"};
  const std::string page = page_assets(facts).at("/index.html").body;
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The ampersand must be escaped once only: the quote becomes &#39; and not &amp;#39;.
  EXPECT_NE(page.find("<title>qorzl \u2014 Tom &amp; Jerry&#39;s &lt;dir&gt;</title>"),
            std::string::npos);
  EXPECT_NE(page.find(">qorzl on Tom &amp; Jerry&#39;s &lt;dir&gt; \u00b7 telnet dir.example:2323 "
                      "\u00b7 ssh dir.example:2222</p>"),
            std::string::npos);
  EXPECT_NE(page_assets({}).at("/index.html").body.find("<title>qorzl</title>"), std::string::npos);
}

TEST(PageTest, TheLineLeavesOutWhatIsNotThere) {
  const struct {
    PageFacts facts;
    const char* line;
  } rows[] = {
      {{"dir.example", "dir.example:2323", "dir.example:2222"},
       "qorzl on dir.example \u00b7 telnet dir.example:2323 \u00b7 ssh dir.example:2222"},
      {{"dir.example", "dir.example:2323", ""},
       "qorzl on dir.example \u00b7 telnet dir.example:2323"},
      {{"", "", "[::1]:2222"}, "qorzl \u00b7 ssh [::1]:2222"},
      {{}, "qorzl"},
  };
  for (const auto& row : rows) EXPECT_EQ(page_line(row.facts), row.line);
}

}  // namespace
}  // namespace qorzl::server
