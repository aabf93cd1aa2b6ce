// The directory the import tests import into, and the import of a text as a file.
#pragma once

#include <sstream>
#include <string>

#include "tests/tools/tools_test.h"

namespace qorzl::test {

// A directory that holds "Doctors" with the entry "Adams", and nothing else.
class ImportTest : public ::testing::Test {
 protected:
  ImportTest() {
    insert(dir.path(), kCategoryFile, std::vector<catnfo>{category("Doctors", "DIRECTORY", "Bob", 1)});
    insert(dir.path(), kEntryFile, std::vector<recnfo>{entry("Doctors", "Adams", "555-1", "gp")});
  }

  Status run(const std::string& text, tools::Format format, tools::ImportSummary* sum,
             const btv::Options& files = {}) {
    std::filesystem::path file = src / (format == tools::Format::csv ? "in.csv" : "in.json");
    spit(file, text);
    tools::ImportOptions opts;
    opts.format = format;
    opts.files = files;
    opts.mode = mode;
    report.str("");
    return tools::import_directory(dir.path(), file, opts, report, sum);
  }

  tools::ImportMode mode = tools::ImportMode::add;
  TempDir dir;
  TempDir src{false};
  std::ostringstream report;
};

}  // namespace qorzl::test
