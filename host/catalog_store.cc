// The compiled catalogue file (qorzl.mcv): its encoding, compiling a source into it when the
// source is newer, and loading it back with every part checked.
//
// Layout, line by line: the magic line, "version N", "entries N", then per entry
// "entry MSGNO LINE PIECES NAME" and one record per piece ("L LEN" and LEN bytes and a line
// break; "C COLOUR"; "V TYPE VALUE FLAGS WIDTH PRECISION"), then "end CHECKSUM" over all the
// bytes before it.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/private_files.h"
#include "host/catalog.h"
#include "host/catalog_text.h"

namespace qorzl::host {
namespace {

namespace fs = std::filesystem;

// Carries a Catalog to disk and back as a text file guarded by a version and a checksum. compile()
// reads and parses a source, encodes the result and writes it through a temporary file;
// compile_if_newer() decides whether that work is needed. load() reads the file and gives it to
// decode(), which rebuilds the entries in a Catalog of its own, tests them against the schema and
// only then replaces the caller's. encode() and decode() must agree byte for byte on the layout,
// so a change to one needs the same change in the other and a new kVersion.
constexpr std::string_view kMagic = "qorzl compiled messages";
// Raise this also when the same source would compile to different pieces; otherwise
// compile_if_newer keeps an older file that is newer than its source.
constexpr int kVersion = 1;
constexpr std::uintmax_t kMaxFileSize = 16u << 20;  // far above any real catalogue

// The cast keeps bytes from 0x80 up from being sign-extended, so the sum is the same whether char
// is signed or not. The multiplication wraps at 64 bits, which is well defined for an unsigned
// type.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// One bit per flag: left with zero gives 1 + 8 = 9. decode() takes the same bits apart, and 15,
// all four set, is the highest value it accepts.
int flags_of(const Piece& p) {
  return (p.left ? 1 : 0) | (p.plus ? 2 : 0) | (p.space ? 4 : 0) | (p.zero ? 8 : 0);
}

// Reads the compiled form strictly; every accessor fails on the first surprise.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // A last line without its line break counts as a failure, which is how a file cut short in
  // mid-line shows. The view points into the input, so it lives no longer than that does.
  bool line(std::string_view* out) {
    std::size_t nl = s_.find('\n', pos_);
    if (nl == std::string_view::npos) return false;
    *out = s_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return true;
  }
  bool bytes(std::size_t n, std::string* out) {
    // The length comes from the L record, so a literal may itself hold line breaks. The extra byte
    // is the break that must follow: for length 3, four bytes have to be left. pos_ never passes
    // the end, so the subtraction cannot wrap.
    if (s_.size() - pos_ < n + 1 || s_[pos_ + n] != '\n') return false;
    out->assign(s_.substr(pos_, n));
    pos_ += n + 1;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Splits "word N N ..." into its fields; the last field takes the rest of the line.
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
  // With count 5, "entry 12 40 3 NAME" gives five fields. A line with too few spaces gives fewer,
  // so callers test the size before using an index.
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  out.push_back(line);
  return out;
}

// Accepts a whole decimal number and nothing else: "12x", " 12", "+12" and an empty field fail, as
// does a number too big for long long. The range is tested before the value is narrowed, so lo and
// hi must themselves fit an int. On failure *out keeps its value.
bool to_int(std::string_view s, long long lo, long long hi, int* out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < lo || v > hi) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

Status read_whole(const fs::path& path, std::string* out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Status::NotFound(path.string() + ": not found");
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Status::IoError(path.string() + ": " + ec.message());
  // Tested before reading, so an oversized file is refused without being taken into memory.
  if (size > kMaxFileSize) return Status::Corrupt(path.string() + ": too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::IoError(path.string() + ": cannot be opened: " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail state on ss, not the bad state on in, so it is read as an empty
  // string and decode() refuses it for lacking the magic line.
  if (in.bad()) return Status::IoError(path.string() + ": read failed");
  *out = std::move(ss).str();
  return Status::Ok();
}

// Writes the file whole under a temporary name and renames it into place, so a reader never
// sees half of it and a failure leaves the old file as it was.
Status write_whole(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  // The suffix is added to the full name, so qorzl.mcv becomes qorzl.mcv.tmp in the same
  // directory. A rename works only within one file system.
  tmp += ".tmp";
  int fd = open_private(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return Status::IoError(tmp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so each turn goes on from done. A call interrupted by
    // a signal is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved first because close and unlink may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Status::IoError(tmp.string() + ": write failed: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are forced to disk before the rename, so that a crash does not leave the real name
  // on contents that were never stored. close is checked too, since some file systems report a
  // failed write only then.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Status::IoError(tmp.string() + ": " + why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Status::IoError(path.string() + ": " + why);
  }
  return Status::Ok();
}

// True when the file starts with the magic line and this version.
bool current_version(const fs::path& mcv) {
  // A file that is absent, unreadable or shorter than two lines gives false and is therefore
  // compiled again. Damage after the second line goes unnoticed here and is left to decode().
  std::ifstream in(mcv, std::ios::binary);
  std::string magic, version;
  if (!std::getline(in, magic) || !std::getline(in, version)) return false;
  return magic == kMagic && version == fmt::format("version {}", kVersion);
}

}  // namespace

std::string Catalog::encode() const {
  std::string out = fmt::format("{}\nversion {}\nentries {}\n", kMagic, kVersion,
                                entries_.size());
  // The map is walked in order of number, so equal catalogues give identical bytes.
  for (const auto& [msgno, e] : entries_) {
    out += fmt::format("entry {} {} {} {}\n", msgno, e.line, e.pieces.size(), e.name);
    for (const Piece& p : e.pieces) {
      switch (p.kind) {
        case Piece::Kind::literal:
          // The length counts bytes, not characters, because the reader cuts the text out by
          // bytes.
          out += fmt::format("L {}\n", p.text.size());
          out += p.text;
          out += '\n';
          break;
        case Piece::Kind::colour:
          out += fmt::format("C {}\n", p.colour);
          break;
        case Piece::Kind::value:
          // A left-aligned 16-bit first value of width 6 without a precision becomes "V d 0 1 6
          // -1".
          out += fmt::format("V {} {} {} {} {}\n", p.type, p.value, flags_of(p), p.width,
                             p.precision);
          break;
      }
    }
  }
  // The sum is taken before the line is appended, so it covers everything up to "end" and not
  // itself.
  out += fmt::format("end {:016x}\n", fnv1a(out));
  return out;
}

Status Catalog::decode(std::string_view bytes, std::string_view filename, Catalog* out,
                       const CatalogSchema& schema) {
  auto corrupt = [&](std::string_view why) {
    return Status::Corrupt(fmt::format("{}: not a usable compiled message file ({}); remove "
                                       "it to have it compiled again from its source",
                                       filename, why));
  };
  Reader r(bytes);
  std::string_view line;
  if (!r.line(&line) || line != kMagic) return corrupt("unknown format");
  if (!r.line(&line) || line != fmt::format("version {}", kVersion)) {
    return corrupt("another version");
  }
  int count = 0;
  // Numbers may not repeat and each needs a slot, so a count above the number of slots cannot be
  // right and is refused before any entry is read.
  if (!r.line(&line) || line.substr(0, 8) != "entries " ||
      !to_int(line.substr(8), 0, static_cast<long long>(schema.slots.size()), &count)) {
    return corrupt("truncated or damaged");
  }
  Catalog c;
  c.schema_ = &schema;
  for (int k = 0; k < count; ++k) {
    Entry e;
    int npieces = 0;
    if (!r.line(&line)) return corrupt("truncated");
    std::vector<std::string_view> f = fields(line, 5);
    // The field count is tested first because the other tests index into f. A number seen before
    // is refused, since storing it would silently replace the earlier entry.
    if (f.size() != 5 || f[0] != "entry" || !to_int(f[1], schema.first, schema.last, &e.msgno) ||
        !to_int(f[2], 0, 1 << 30, &e.line) || !to_int(f[3], 0, 1 << 20, &npieces) ||
        c.entries_.count(e.msgno)) {
      return corrupt("damaged entry");
    }
    e.name = std::string(f[4]);
    for (int i = 0; i < npieces; ++i) {
      Piece p;
      // With two characters assured, the substr(2) calls below are in range; a record such as "L "
      // yields an empty number, which to_int refuses.
      if (!r.line(&line) || line.size() < 2 || line[1] != ' ') return corrupt("truncated");
      if (line[0] == 'L') {
        int len = 0;
        if (!to_int(line.substr(2), 0, 1 << 24, &len) || !r.bytes(len, &p.text)) {
          return corrupt("truncated");
        }
      } else if (line[0] == 'C') {
        p.kind = Piece::Kind::colour;
        if (!to_int(line.substr(2), 0, 23, &p.colour)) return corrupt("damaged colour");
      } else if (line[0] == 'V') {
        p.kind = Piece::Kind::value;
        std::vector<std::string_view> v = fields(line.substr(2), 5);
        int flags = 0;
        if (v.size() != 5 || v[0].size() != 1 || !to_int(v[1], 0, 63, &p.value) ||
            !to_int(v[2], 0, 15, &flags) || !to_int(v[3], 0, catalog::kMaxWidth, &p.width) ||
            !to_int(v[4], -1, catalog::kMaxWidth, &p.precision)) {
          return corrupt("damaged conversion");
        }
        p.type = v[0][0];
        p.left = flags & 1;
        p.plus = flags & 2;
        p.space = flags & 4;
        p.zero = flags & 8;
      } else {
        return corrupt("damaged piece");
      }
      e.pieces.push_back(std::move(p));
    }
    c.entries_[e.msgno] = std::move(e);
  }
  // Taken before the end line is read, so the sum runs over the same bytes that encode() summed.
  std::size_t body = r.pos();
  if (!r.line(&line) || line != fmt::format("end {:016x}", fnv1a(bytes.substr(0, body)))) {
    return corrupt("truncated or checksum mismatch");
  }
  // The checksum does not reach past the end line, so anything added there has to be caught
  // separately.
  if (r.pos() != bytes.size()) return corrupt("bytes after the end");
  // The same rules the compiler applies, so a renderer never meets a value it was not given.
  for (const auto& [n, e] : c.entries_) {
    // The range test on reading lets through a number between first and last that has no slot;
    // this one does not.
    if (!schema.find(n)) return corrupt(fmt::format("entry {} unknown", n));
  }
  for (const auto& [n, slot] : schema.slots) {
    auto it = c.entries_.find(n);
    if (it == c.entries_.end()) {
      if (!slot.optional) return corrupt(fmt::format("entry {} missing", n));
      continue;
    }
    const std::vector<Piece>& ps = it->second.pieces;
    if (slot.role == CatalogSchema::Slot::Role::setting) {
      // Catalog::setting returns the text of a single piece, so any other shape would read as an
      // absent or meaningless key name.
      if (ps.size() != 1 || ps[0].kind != Piece::Kind::literal || ps[0].text.empty()) {
        return corrupt(fmt::format("setting {} damaged", n));
      }
    } else if (std::string why = catalog::check_pieces(ps, slot.values); !why.empty()) {
      return corrupt(fmt::format("entry {}: {}", n, why));
    } else if (slot.one_line && catalog::breaks_line(ps)) {
      return corrupt(fmt::format("entry {}: a line break in a one-line text", n));
    }
  }
  *out = std::move(c);
  return Status::Ok();
}

Status Catalog::from_file(const fs::path& src, Catalog* out, const CatalogSchema& schema) {
  std::string source;
  if (Status s = read_whole(src, &source); !s.ok()) return s;
  return from_source(source, src.string(), out, schema);
}

Status Catalog::compile(const fs::path& src, const fs::path& mcv, const CatalogSchema& schema) {
  Catalog c;
  // A source that is unreadable or has faults returns here, before the compiled file is touched.
  if (Status s = from_file(src, &c, schema); !s.ok()) return s;
  return write_whole(mcv, c.encode());
}

Status Catalog::compile_if_newer(const fs::path& src, const fs::path& mcv,
                                 const CatalogSchema& schema) {
  std::error_code ec;
  bool have_src = fs::exists(src, ec);
  bool have_mcv = fs::exists(mcv, ec);
  if (!have_src) {
    // The compiled file is accepted by its presence alone; one of another version is refused
    // later, by load().
    if (have_mcv) return Status::Ok();
    return Status::NotFound(src.string() + ": no message source and no " + mcv.string());
  }
  if (have_mcv) {
    // Each time has its own error code, so failing to read either one leads to compiling rather
    // than to trusting a comparison with a meaningless time.
    std::error_code e1, e2;
    auto t_src = fs::last_write_time(src, e1);
    auto t_mcv = fs::last_write_time(mcv, e2);
    // Equal times may hide an edit made within the file system's clock tick: compile then.
    if (!e1 && !e2 && t_mcv > t_src && current_version(mcv)) return Status::Ok();
  }
  return compile(src, mcv, schema);
}

Status Catalog::load(const fs::path& mcv, Catalog* out, const CatalogSchema& schema) {
  std::string bytes;
  // A failed read returns before decode(), so *out keeps what it held.
  if (Status s = read_whole(mcv, &bytes); !s.ok()) return s;
  return decode(bytes, mcv.string(), out, schema);
}

}  // namespace qorzl::host
