// The page in a real browser: tests/browser/visit.mjs drives Debian's chromium through a
// visit (login, the category, its list, a new entry, leaving) and saves a screenshot of the
// category's menu under the build tree; here the server's console and data files are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

namespace fs = std::filesystem;

const char* const kInstall =
    "scripts/test.sh installs them: chromium by scripts/deps.sh --test, playwright-core by "
    "scripts/browser_deps.sh";

TEST(BrowserTest, VisitsTheDirectoryInChromium) {
  const fs::path script = fs::path(QORZL_BROWSER_DIR) / "visit.mjs";
  ASSERT_TRUE(fs::exists(fs::path(QORZL_BROWSER_DIR) / "node_modules/playwright-core"))
      << "playwright-core is not installed; " << kInstall;
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is not installed; " << kInstall;
  const fs::path out = QORZL_TEST_ARTIFACTS;
  const fs::path shot = out / "web-menu.png";
  fs::remove(shot);

  Server server({.before = plumbers});
  std::string log;
  const int rc = run_logged({QORZL_NODE, script.string(), std::to_string(server.web_port()),
                             server.sysop_password(), out.string()},
                            server.dir().parent_path() / "browser.log", &log);
  EXPECT_EQ(rc, 0) << log;

  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1 over web (terminal xterm-256color, "));
  EXPECT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));
  const Contents files = read_contents(server.dir());
  EXPECT_EQ(files.entries_per_category.at("Plumbers"), 3);
  EXPECT_NE(std::find(files.titles.begin(), files.titles.end(), "Pipe Dreams"), files.titles.end());

  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, sizeof magic), "\x89PNG\r\n\x1a\n") << shot;
}

}  // namespace
}  // namespace qorzl::nettest
