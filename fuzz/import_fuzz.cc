// `qorzl import` under any file: the first byte chooses CSV or JSON, the rest is the file.
// An import either writes everything and says so, or names its faults and writes nothing;
// what it wrote exports to a file that imports into a fresh directory to the same export.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/check.h"
#include "tools/dirtools.h"
#include "tools/init.h"

namespace qorzl::fuzz {
namespace {

namespace fs = std::filesystem;

// Two categories the directory holds before each import, so a CSV file's rows have somewhere
// to go.
constexpr std::string_view kBaseline = R"({
  "version": 1,
  "categories": [
    {"name": "Doctors", "key2see": "DIRECTORY", "key2use": "DIRECTORY", "key2mod": "DIROP",
     "moderator": "Dee", "allowad": true},
    {"name": "Plumbers", "key2see": "SYSOP", "key2use": "SYSOP", "key2mod": "SYSOP", "moderator": "Pat",
     "allowad": false}
  ],
  "entries": []
}
)";

void write(const fs::path& p, std::string_view bytes);
tools::ImportOptions options(tools::Format f);

// One folder for the process: the data directory, made again after every import that wrote.
class Place {
 public:
  Place() {
    char tmpl[] = "/tmp/qorzl-fuzz-import-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp", tmpl);
    root_ = tmpl;
    fresh(true);
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path dir() const { return root_ / "data"; }
  fs::path file(tools::Format f) const { return root_ / (f == tools::Format::csv ? "in.csv" : "in.json"); }
  // An empty directory, or one with the baseline's categories.
  void fresh(bool baseline) {
    std::error_code ec;
    fs::remove_all(dir(), ec);
    tools::InitOptions init;
    init.accounts = false;
    Status s = tools::init_directory(dir(), init);
    if (s.ok() && baseline) {
      write(root_ / "baseline.json", kBaseline);
      s = tools::import_directory(dir(), root_ / "baseline.json", options(tools::Format::json), report_);
    }
    if (!s.ok()) fail("a fresh directory", s.message() + "\n" + report_.str());
  }

 private:
  fs::path root_;
  std::ostringstream report_;
};

Place& place() {
  static Place p;
  return p;
}

tools::ImportOptions options(tools::Format f) {
  tools::ImportOptions o;
  o.format = f;
  o.files.durability = btv::Durability::normal;
  return o;
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("write", p.string());
}

std::string exported(const fs::path& dir) {
  std::ostringstream out, report;
  const Status s = tools::export_directory(dir, {}, out, report);
  FUZZ_CHECK(s.ok(), s.message() + "\n" + report.str());
  return out.str();
}

// Imports bytes into the fresh directory; the outcome must be all or nothing.
tools::ImportSummary import(std::string_view bytes, tools::Format format, const std::string& empty) {
  Place& p = place();
  write(p.file(format), bytes);
  std::ostringstream report;
  tools::ImportSummary summary;
  const Status s = tools::import_directory(p.dir(), p.file(format), options(format), report, &summary);
  const std::string detail = s.message() + "\n" + report.str();
  if (s.ok()) {
    FUZZ_CHECK(summary.faults.empty(), detail);
  } else {
    // A refusal names its faults; any other failure is a status of its own.
    if (s.code() == Status::Code::invalid) FUZZ_CHECK(!summary.faults.empty(), detail);
    FUZZ_CHECK(summary.categories == 0 && summary.entries == 0 && summary.lines == 0, detail);
    FUZZ_CHECK(exported(p.dir()) == empty, "a refused import wrote\n" + detail);
    std::size_t lines = 1;
    for (char c : bytes) lines += c == '\n';
    for (const tools::ImportFault& f : summary.faults) {
      FUZZ_CHECK(f.line >= 0 && static_cast<std::size_t>(f.line) <= lines && !f.message.empty(),
                 std::to_string(f.line) + ": " + f.message);
    }
  }
  return summary;
}

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorzl::fuzz;
  using qorzl::tools::Format;
  if (size == 0) return 0;
  static const std::string empty = exported(place().dir());
  const Format format = data[0] & 1 ? Format::csv : Format::json;
  const auto summary = import(as_text(data + 1, size - 1), format, empty);
  if (!summary.faults.empty() || summary.categories + summary.entries == 0) return 0;
  // What was written comes back whole through its own export.
  const std::string first = exported(place().dir());
  place().fresh(false);
  static const std::string nothing = exported(place().dir());
  const auto again = import(first, Format::json, nothing);
  FUZZ_CHECK(again.faults.empty(), first);
  FUZZ_CHECK(again.categories == summary.categories + 2 && again.entries == summary.entries &&
                 again.lines == summary.lines,
             first);
  FUZZ_CHECK(exported(place().dir()) == first, first);
  place().fresh(true);
  return 0;
}
