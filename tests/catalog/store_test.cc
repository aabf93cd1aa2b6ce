// The compiled file: compiled when the source is newer, left alone when the source is faulty,
// and refused when it is truncated, damaged or foreign.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "catalog_testing.h"

namespace qorzl::test {
namespace {

namespace fs = std::filesystem;
using host::Catalog;

// Exercises the compiled catalog on disk and in memory. The fixture tests write a source, compile
// it, shift the files' times and check whether the next compile_if_newer rewrites the compiled
// file, then load that file to see which text it holds. The decode tests skip the disk: they
// encode a parsed catalog, cut or alter the bytes and expect the corrupt status. Entry 7 serves
// most cases because it takes no values, so it can be rendered with an empty list.
std::string with_text(int msgno, std::string_view text) {
  return source_with(std::to_string(msgno) + " CASE {" + std::string(text) + "}", {msgno});
}

// Gives each test its own new directory, so no test sees files left by another. Neither file
// exists after SetUp; the tests write what they need.
class CatalogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string that ends in them.
    std::string tmpl = (fs::temp_directory_path() / "qorzl-catalog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    src_ = dir_ / "qorzl.msg";
    mcv_ = dir_ / "qorzl.mcv";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes `older` a minute older than `newer`, whatever the file system's clock tick.
  static void age(const fs::path& older, const fs::path& newer) {
    // The time is set relative to the other file, not to the clock: if newer is stamped 12:00:00,
    // older becomes 11:59:00. Both files must already exist, since these overloads throw on
    // failure.
    fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::minutes(1));
  }

  // Reads the compiled file into a new Catalog, so the text can only come from disk. It uses
  // EXPECT because gtest's ASSERT macros return without a value and don't compile in a function
  // that returns a string.
  std::string loaded_text(int msgno) {
    Catalog c;
    Status s = Catalog::load(mcv_, &c);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return c.render(msgno, {}, false);
  }

  fs::path dir_, src_, mcv_;
};

TEST_F(CatalogFiles, CompilesWhenTheCompiledFileIsMissing) {
  write_file(src_, with_text(7, "first"));
  Status s = Catalog::compile_if_newer(src_, mcv_);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(loaded_text(7), "first");
  EXPECT_FALSE(fs::exists(dir_ / "qorzl.mcv.tmp"));
}

TEST_F(CatalogFiles, NewerSourceRecompiles) {
  write_file(src_, with_text(7, "first"));
  ASSERT_TRUE(Catalog::compile(src_, mcv_).ok());
  write_file(src_, with_text(7, "second"));
  // The two writes can fall within one clock tick and get equal times, so the order is forced.
  age(mcv_, src_);
  ASSERT_TRUE(Catalog::compile_if_newer(src_, mcv_).ok());
  EXPECT_EQ(loaded_text(7), "second");
}

TEST_F(CatalogFiles, OlderSourceLeavesTheCompiledFile) {
  write_file(src_, with_text(7, "compiled"));
  ASSERT_TRUE(Catalog::compile(src_, mcv_).ok());
  write_file(src_, with_text(7, "edited but older"));
  age(src_, mcv_);
  ASSERT_TRUE(Catalog::compile_if_newer(src_, mcv_).ok());
  EXPECT_EQ(loaded_text(7), "compiled");
}

TEST_F(CatalogFiles, FaultySourceKeepsTheOldCompiledFile) {
  write_file(src_, with_text(7, "good"));
  ASSERT_TRUE(Catalog::compile(src_, mcv_).ok());
  std::string before = read_file(mcv_);
  // Entry 7 passes no values, so its %s has nothing to show, and \q is no known escape. Two faulty
  // entries prove that compiling goes on after the first fault and reports both.
  write_file(src_, source_with("7 CASE {bad %s}\n12 CASE {\\q}", {7, 12}));
  age(mcv_, src_);
  Status s = Catalog::compile_if_newer(src_, mcv_);
  ASSERT_EQ(s.code(), Status::Code::invalid);
  // One line per fault, each naming file, line and entry.
  EXPECT_EQ(s.message(), src_.string() + ":2: entry 7: %s is conversion 1 but the message "
                                         "passes 0 values\n" +
                             src_.string() + ":3: entry 12: unknown escape \\q (escapes: "
                                             "\\{ \\} \\\\ \\e \\r \\n)");
  EXPECT_EQ(read_file(mcv_), before);
  EXPECT_FALSE(fs::exists(dir_ / "qorzl.mcv.tmp"));
}

TEST_F(CatalogFiles, FaultySourceWithoutCompiledFileWritesNone) {
  // Entry 40 is named but given no text, which is enough to make the source invalid.
  write_file(src_, source_with("", {40}));
  EXPECT_EQ(Catalog::compile_if_newer(src_, mcv_).code(), Status::Code::invalid);
  EXPECT_FALSE(fs::exists(mcv_));
}

TEST_F(CatalogFiles, CompiledFileOfAnotherVersionIsRecompiled) {
  write_file(src_, with_text(7, "fresh"));
  ASSERT_TRUE(Catalog::compile(src_, mcv_).ok());
  std::string old = read_file(mcv_);
  // Both strings are nine characters long, so only the version digit changes. The source is then
  // made the older file, which leaves the version as the only reason to compile again.
  old.replace(old.find("version 1"), 9, "version 0");
  write_file(mcv_, old);
  age(src_, mcv_);
  ASSERT_TRUE(Catalog::compile_if_newer(src_, mcv_).ok());
  EXPECT_EQ(loaded_text(7), "fresh");
}

TEST_F(CatalogFiles, NoSourceUsesTheCompiledFile) {
  // With neither file there is nothing to fall back on, hence not_found; once a compiled file
  // exists, the missing source is no error.
  EXPECT_EQ(Catalog::compile_if_newer(src_, mcv_).code(), Status::Code::not_found);
  write_file(src_, with_text(7, "kept"));
  ASSERT_TRUE(Catalog::compile(src_, mcv_).ok());
  fs::remove(src_);
  EXPECT_TRUE(Catalog::compile_if_newer(src_, mcv_).ok());
  EXPECT_EQ(loaded_text(7), "kept");
}

TEST_F(CatalogFiles, MissingCompiledFileIsNotFound) {
  Catalog c;
  EXPECT_EQ(Catalog::load(mcv_, &c).code(), Status::Code::not_found);
}

TEST_F(CatalogFiles, DamagedCompiledFileIsRefusedByTheLoad) {
  write_file(src_, with_text(7, "text"));
  ASSERT_TRUE(Catalog::compile(src_, mcv_).ok());
  std::string bytes = read_file(mcv_);
  // Changes one letter and keeps the length, so the damage shows only in the content.
  bytes[bytes.find("text")] = 'T';
  write_file(mcv_, bytes);
  age(src_, mcv_);
  // Newer than its source and of this version: not compiled again, and the load refuses it.
  ASSERT_TRUE(Catalog::compile_if_newer(src_, mcv_).ok());
  Catalog c;
  Status s = Catalog::load(mcv_, &c);
  EXPECT_EQ(s.code(), Status::Code::corrupt);
  EXPECT_NE(s.message().find(mcv_.string()), std::string::npos) << s.ToString();
}

// Every cut of a sound compiled file is refused, and the target is left untouched.
TEST(CatalogDecode, EveryTruncationIsCorrupt) {
  Catalog full = parse_clean(with_text(40, "|14%-30s|07 (%s)\nsecond line"));
  std::string bytes = full.encode();
  Catalog sentinel = parse_clean(with_text(7, "sentinel"));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Each round starts from a fresh copy of the sentinel, so a decode that wrote to its target
    // before failing would show at once.
    Catalog out = sentinel;
    Status s = Catalog::decode(std::string_view(bytes).substr(0, n), "x.mcv", &out);
    ASSERT_EQ(s.code(), Status::Code::corrupt) << "cut at " << n;
    ASSERT_EQ(out.render(7, {}, false), "sentinel");
  }
  Catalog back;
  // The uncut bytes must decode, which shows that the refusals above came from the cuts.
  ASSERT_TRUE(Catalog::decode(bytes, "x.mcv", &back).ok());
  EXPECT_EQ(back.entries().size(), full.entries().size());
  for (const auto& [n, e] : full.entries()) {
    ASSERT_TRUE(back.has(n));
    EXPECT_EQ(back.entries().at(n).pieces, e.pieces) << "entry " << n;
    EXPECT_EQ(back.entries().at(n).name, e.name);
  }
}

TEST(CatalogDecode, ForeignOrDamagedBytesAreCorrupt) {
  std::string good = parse_clean(source_with("")).encode();
  std::string flipped = good;
  // Flips a single bit in the middle of the file and leaves its length alone.
  flipped[flipped.size() / 2] ^= 0x20;
  std::string appended = good + "x";
  const std::string cases[] = {"", "hello\n", "qorzl compiled messages\nversion 9\n", flipped,
                               appended, std::string(good.size(), '\0')};
  for (const std::string& bytes : cases) {
    Catalog out;
    EXPECT_EQ(Catalog::decode(bytes, "x.mcv", &out).code(), Status::Code::corrupt)
        << bytes.substr(0, 40);
  }
}

// A file whose checksum holds but whose conversion disagrees with the message table (written
// by a build with another table) is refused too, so rendering never misreads a value.
TEST(CatalogDecode, ConversionAgainstTheTableIsChecked) {
  std::string bytes = parse_clean(source_with("")).encode();
  std::size_t at = bytes.find("entry 15 ");
  ASSERT_NE(at, std::string::npos);
  at = bytes.find("V d 0", at);
  ASSERT_NE(at, std::string::npos);
  // Turns the first conversion of entry 15 from d into s, while the message table still has a
  // number there.
  bytes[at + 2] = 's';
  std::size_t end = bytes.rfind("end ");
  // The checksum is worked out again as 64-bit FNV-1a over everything before the trailer. Without
  // this the load would stop at the checksum and never reach the conversion check.
  uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < end; ++i) {
    // Without the cast, a byte above 0x7F could be a negative char and would flip the upper bits
    // of the hash too.
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 1099511628211ull;
  }
  char trailer[32];
  std::snprintf(trailer, sizeof trailer, "end %016llx\n", static_cast<unsigned long long>(h));
  bytes = bytes.substr(0, end) + trailer;
  Catalog out;
  Status s = Catalog::decode(bytes, "x.mcv", &out);
  EXPECT_EQ(s.code(), Status::Code::corrupt);
  // The entry's number in the message shows that the conversion was refused, not the checksum.
  EXPECT_NE(s.message().find("entry 15"), std::string::npos) << s.ToString();
}

}  // namespace
}  // namespace qorzl::test
