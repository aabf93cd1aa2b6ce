// Importing a directory from its JSON or CSV form: read every row, find every fault, and
// only then write, all or nothing, under the directory's lock.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <unordered_map>

#include "btv/btv.h"
#include "btv/fold.h"
#include "frame/records.h"
#include "host/dirlock.h"
#include "host/text.h"
#include "tools/csv.h"
#include "tools/dir_json.h"
#include "tools/dirtools.h"

namespace qorzl::tools {
namespace {

// Longest texts the record fields hold (their size less the NUL).
constexpr std::size_t kNameMax = sizeof(catnfo::catnam) - 1;
constexpr std::size_t kKeyMax = sizeof(catnfo::key2see) - 1;
constexpr std::size_t kTitleMax = sizeof(recnfo::title) - 1;
constexpr std::size_t kPhoneMax = sizeof(recnfo::phone) - 1;
constexpr std::size_t kNoteMax = sizeof(recnfo::notemsg) - 1;
constexpr std::size_t kLineMax = sizeof(addnfo::infol1) - 1;

// ---- normalising and checking the rows --------------------------------------------------

// Keys and lines keep their text; only control characters go (a tab becomes a space), as
// they go from every typed line.
std::string drop_controls(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out.push_back(' ');
    } else if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = host::text::fold(c);
  return s;
}

bool blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

enum class Rule { name, key, line };

class Checker {
 public:
  explicit Checker(std::vector<ImportFault>* faults) : faults_(faults) {}

  // Normalises t in place as its field's rule says; false (with a fault) when it cannot be
  // stored: not UTF-8, empty where a value is needed, or longer than the field.
  bool field(RowText* t, const char* what, Rule rule, std::size_t max, bool needed) {
    if (!t->given || t->bad) return false;  // the reader reported it missing or mistyped
    if (!host::text::valid_utf8(t->text)) {
      fault(t->at, std::string("\"") + what + "\" is not valid UTF-8");
      return false;
    }
    switch (rule) {
      case Rule::name: t->text = host::text::normalise_name(t->text); break;
      case Rule::key: t->text = upper(drop_controls(t->text)); break;
      case Rule::line: t->text = drop_controls(t->text); break;
    }
    if (needed && blank(t->text)) {
      fault(t->at, std::string("\"") + what + "\" is empty; it needs a value");
      return false;
    }
    if (t->text.size() > max) {
      // A cut quote says its length itself.
      const std::string quoted = excerpt(t->text);
      const std::string length = quoted.ends_with(" bytes)")
                                     ? " is longer than its field, which holds "
                                     : " is " + std::to_string(t->text.size()) +
                                           " bytes long; the field holds ";
      fault(t->at, std::string("\"") + what + "\" " + quoted + length + std::to_string(max));
      return false;
    }
    return true;
  }

  void fault(Place at, std::string m) { faults_->push_back({at.line, at.column, std::move(m)}); }

 private:
  std::vector<ImportFault>* faults_;
};

template <std::size_t N>
void put(char (&dst)[N], const std::string& s) {
  std::memset(dst, 0, N);
  std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

// Removes the records at these positions from a file whose transaction has committed.
Status undo(btv::File& f, const std::vector<int32_t>& positions) {
  if (positions.empty()) return Status::Ok();
  Status s = f.begin();
  if (!s.ok()) return s;
  std::vector<char> buf(static_cast<std::size_t>(f.reclen()));
  for (int32_t p : positions) {
    if (!f.get_at(buf.data(), p, 0) || !f.erase()) {
      Status e = f.failed() ? f.last_error()
                            : Status::IoError(f.name() + ": the record at position " +
                                              std::to_string(p) + " is gone");
      f.rollback();
      return e;
    }
  }
  return f.commit();
}

// One import: the rows, their faults, and the three files, each in one transaction from the
// first lookup to the commit, so no answer the checks got can change before the writes.
class Import {
 public:
  Import(std::string fname, std::vector<ImportFault>* faults)
      : fname_(std::move(fname)), faults_(faults), check_(faults) {}

  // Opening a file written with an older fold refolds it first; report is told so.
  Status open(const std::filesystem::path& dir, const btv::Options& options, std::ostream& report) {
    for (int i = 0; i < 3; ++i) {
      const filedef& d = kDataFiles[i];
      Status s = btv::File::open(dir / d.name, d.reclen, options, &f_[i]);
      if (s.ok() && !f_[i]->refolded().empty()) report << f_[i]->refolded() << "\n";
      if (s.ok()) s = f_[i]->begin();
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  void read(std::string_view body, Format format) {
    whole_ = format == Format::json ? read_json_directory(body, &cats_, &ents_, faults_)
                                    : read_csv_directory(body, &ents_, faults_);
  }

  // Fields, then repeats in the file and in the directory, by folded name.
  void check_categories() {
    for (std::size_t i = 0; i < cats_.size(); ++i) {
      CategoryRow& c = cats_[i];
      bool named = check_.field(&c.name, "name", Rule::name, kNameMax, true);
      check_.field(&c.key2see, "key2see", Rule::key, kKeyMax, true);
      check_.field(&c.key2use, "key2use", Rule::key, kKeyMax, true);
      check_.field(&c.key2mod, "key2mod", Rule::key, kKeyMax, true);
      check_.field(&c.moderator, "moderator", Rule::name, kNameMax, true);
      if (!named) continue;
      auto [it, fresh] = cat_index_.emplace(btv::fold(c.name.text), i);
      if (!fresh) {
        check_.fault(c.name.at, "category " + excerpt(c.name.text) +
                                    " is given twice (first on line " +
                                    std::to_string(cats_[it->second].name.at.line) +
                                      "; names compare ignoring case)");
      } else if (cat().get(nullptr, c.name.text.c_str(), 0, 55)) {
        check_.fault(c.name.at, "category " + excerpt(c.name.text) +
                                    " exists in the directory already (names compare "
                                      "ignoring case)");
      }
    }
  }

  // Fields, the category (in the file or the directory), and repeats of the composite key in
  // the file and in the directory.
  void check_entries() {
    planned_.resize(ents_.size());
    for (std::size_t i = 0; i < ents_.size(); ++i) {
      EntryRow& e = ents_[i];
      bool filed = check_.field(&e.category, "category", Rule::name, kNameMax, true);
      bool titled = check_.field(&e.title, "title", Rule::name, kTitleMax, true);
      check_.field(&e.phone, "phone", Rule::name, kPhoneMax, false);
      check_.field(&e.note, "note", Rule::name, kNoteMax, false);
      if (e.has_lines) {
        for (RowText& l : e.lines) check_.field(&l, "lines", Rule::line, kLineMax, false);
      }
      // After a malformed place the file's categories are not all known.
      if (!filed || !whole_) continue;
      std::string recnam = category_of(e.category.text);
      if (recnam.empty()) {
        check_.fault(e.category.at, "the entry's category " + excerpt(e.category.text) +
                                        " is neither in the file nor in the directory");
        continue;
      }
      if (!titled) continue;
      std::string dupkey = recnam + kJoint + e.title.text;
      const std::string what = "the entry " + excerpt(recnam) + " / " + excerpt(e.title.text);
      auto [k, fresh] = key_line_.emplace(btv::fold(dupkey), e.title.at.line);
      if (!fresh) {
        check_.fault(e.title.at, what + " repeats the entry whose title is on line " +
                                     std::to_string(k->second) + " (composite key " +
                                     excerpt(dupkey) + ", ignoring case)");
      } else if (rec().get(nullptr, dupkey.c_str(), 1, 55)) {
        check_.fault(e.title.at, what + " exists in the directory already (composite key " +
                                     excerpt(dupkey) + ", ignoring case)");
      }
      planned_[i] = {std::move(recnam), std::move(dupkey)};
    }
  }

  // A lookup that SQLite refused fails its file's transaction: then no check can be trusted.
  Status lookups() const {
    for (const auto& f : f_) {
      if (f->failed()) return f->last_error();
    }
    return Status::Ok();
  }

  Status refuse(std::ostream& report) {
    for (const auto& f : f_) f->rollback();
    std::stable_sort(faults_->begin(), faults_->end(),
                     [](const ImportFault& a, const ImportFault& b) {
                       return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
    for (const ImportFault& f : *faults_) {
      report << fname_;
      if (f.line > 0) report << ":" << f.line;
      if (f.line > 0 && f.column > 0) report << ":" << f.column;
      report << ": " << f.message << "\n";
    }
    std::size_t n = faults_->size();
    return Status::Invalid(fname_ + ": " + std::to_string(n) + (n == 1 ? " fault" : " faults") +
                           (whole_ ? "" : " (reading stopped at the malformed place)") +
                           "; nothing was written");
  }

  // Categories are committed first, then entries, then lines, so that while the commits
  // run nothing refers to a record that is not there; a failed commit undoes the earlier.
  Status write(ImportSummary* sum, const Tally& progress) {
    const auto total = static_cast<int64_t>(cats_.size() + ents_.size());
    int64_t done = 0;
    auto step = [&] {
      if (progress) progress(++done, total);
    };
    for (const CategoryRow& c : cats_) {
      step();
      catnfo r{};
      put(r.catnam, c.name.text);
      put(r.key2see, c.key2see.text);
      put(r.key2use, c.key2use.text);
      put(r.key2mod, c.key2mod.text);
      put(r.modnam, c.moderator.text);
      r.allowad = c.allowad ? 1 : 0;
      if (!cat().insert(&r)) return fail(cat().last_error(), 0);
      pos_[0].push_back(cat().position());
    }
    for (std::size_t i = 0; i < ents_.size(); ++i) {
      step();
      const EntryRow& e = ents_[i];
      recnfo r{};
      put(r.recnam, planned_[i].recnam);
      put(r.dupkey, planned_[i].dupkey);
      put(r.title, e.title.text);
      put(r.phone, e.phone.text);
      put(r.notemsg, e.note.text);
      if (!rec().insert(&r)) return fail(rec().last_error(), 0);
      pos_[1].push_back(rec().position());
      if (!e.has_lines) continue;
      addnfo a{};
      put(a.dupkey, planned_[i].dupkey);
      put(a.infol1, e.lines[0].text);
      put(a.infol2, e.lines[1].text);
      put(a.infol3, e.lines[2].text);
      put(a.infol4, e.lines[3].text);
      if (!add().insert(&a)) return fail(add().last_error(), 0);
      pos_[2].push_back(add().position());
    }
    for (int i = 0; i < 3; ++i) {
      Status s = f_[i]->commit();
      if (!s.ok()) return fail(s, i);
    }
    sum->categories = static_cast<int64_t>(pos_[0].size());
    sum->entries = static_cast<int64_t>(pos_[1].size());
    sum->lines = static_cast<int64_t>(pos_[2].size());
    return Status::Ok();
  }

 private:
  btv::File& cat() { return *f_[0]; }
  btv::File& rec() { return *f_[1]; }
  btv::File& add() { return *f_[2]; }

  // The stored name of the category a typed name means: the file's row or the directory's
  // record, compared ignoring case; "" when there is none.
  std::string category_of(const std::string& name) {
    std::string key = btv::fold(name);
    if (auto it = cat_index_.find(key); it != cat_index_.end()) return cats_[it->second].name.text;
    auto [d, fresh] = dir_cats_.emplace(key, "");
    if (fresh) {
      catnfo c{};
      if (cat().get(&c, name.c_str(), 0, 5)) d->second = std::string(field_text(c.catnam, sizeof c.catnam));
    }
    return d->second;
  }

  Status fail(const Status& why, int committed) {
    for (int i = committed; i < 3; ++i) f_[i]->rollback();
    std::string left;
    for (int i = committed - 1; i >= 0; --i) {
      Status u = undo(*f_[i], pos_[i]);
      if (!u.ok()) {
        left += "; " + std::to_string(pos_[i].size()) + " records it wrote to " + f_[i]->name() +
                " could not be removed again (" + u.message() + "): run qorzl check";
      }
    }
    return Status::IoError(fname_ + (left.empty() ? ": import failed and nothing was written: "
                                                  : ": import failed: ") +
                           why.message() + left);
  }

  struct Planned {
    std::string recnam;
    std::string dupkey;
  };

  std::string fname_;
  std::vector<ImportFault>* faults_;
  Checker check_;
  std::unique_ptr<btv::File> f_[3];
  std::vector<CategoryRow> cats_;
  std::vector<EntryRow> ents_;
  bool whole_ = true;
  std::unordered_map<std::string, std::size_t> cat_index_;  // folded name -> row
  std::unordered_map<std::string, std::string> dir_cats_;   // folded name -> stored name or ""
  std::unordered_map<std::string, int> key_line_;           // folded composite key -> line
  std::vector<Planned> planned_;                            // per entry row
  std::vector<int32_t> pos_[3];                             // what was inserted, per file
};

}  // namespace

Format format_for(const std::filesystem::path& file) {
  return host::text::same(file.extension().string(), ".csv") ? Format::csv : Format::json;
}

Status import_directory(const std::filesystem::path& dir, const std::filesystem::path& file,
                        const ImportOptions& options, std::ostream& report,
                        ImportSummary* summary) {
  ImportSummary local;
  ImportSummary& sum = summary ? *summary : local;
  sum = {};
  const std::string fname = file.string();

  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Status::NotFound(dir.string() + ": no such data directory");
  }
  host::DirLock lock;
  Status s = host::DirLock::acquire(dir, &lock);
  if (!s.ok()) return s;

  std::ifstream in(file, std::ios::binary);
  if (!in) return Status::IoError(fname + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::IoError(fname + ": cannot be read");
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // spreadsheets write a BOM

  Import im(fname, &sum.faults);
  s = im.open(dir, options.files, report);
  if (!s.ok()) return s;
  im.read(body, options.format);
  im.check_categories();
  im.check_entries();
  s = im.lookups();
  if (!s.ok()) return s;
  if (!sum.faults.empty()) return im.refuse(report);
  s = im.write(&sum, options.progress);
  if (!s.ok()) return s;
  report << "imported " << sum.categories << " categories, " << sum.entries << " entries and "
         << sum.lines << " records of additional lines from " << fname << "\n";
  return Status::Ok();
}

}  // namespace qorzl::tools
