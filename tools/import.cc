// Importing a directory from its JSON or CSV form: read every row, find every fault, and
// only then write, all or nothing, under the directory's lock.
#include <algorithm>
#include <array>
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
#include "tools/pg_files.h"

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

// One write the import made, as it is undone: an insert is erased again, an update or an
// erase puts the old record back.
struct Undo {
  enum class Op { insert, update, erase } op = Op::insert;
  int32_t pos = 0;
  std::string old;  // the record before an update or an erase
};

// Undoes these writes, latest first, to a file whose transaction has committed.
Status undo(btv::KeyedFile& f, const std::vector<Undo>& done) {
  if (done.empty()) return Status::Ok();
  Status s = f.begin();
  if (!s.ok()) return s;
  std::vector<char> buf(static_cast<std::size_t>(f.reclen()));
  for (auto u = done.rbegin(); u != done.rend(); ++u) {
    bool ok = u->op == Undo::Op::erase ? f.insert(u->old.data())
                                       : f.get_at(buf.data(), u->pos, 0) &&
                                             (u->op == Undo::Op::insert ? f.erase()
                                                                        : f.update(u->old.data()));
    if (!ok) {
      Status e = f.failed() ? f.last_error()
                            : Status::IoError(f.name() + ": the record at position " +
                                              std::to_string(u->pos) + " is gone");
      f.rollback();
      return e;
    }
  }
  return f.commit();
}

// Quoted as a sysop names an entry: its title and its category.
std::string entry_words(const std::string& category, const std::string& title) {
  return "the entry " + excerpt(title) + " in category " + excerpt(category);
}

constexpr std::size_t kFaultsShown = 20;  // the rest are counted

// One import: the rows, their faults, and the three files, each in one transaction from the
// first lookup to the commit, so no answer the checks got can change before the writes.
class Import {
 public:
  // shared: the three files are tables of one database whose one transaction spans them.
  Import(std::string fname, ImportMode mode, std::vector<ImportFault>* faults,
         const std::array<btv::KeyedFile*, 3>& files, bool shared)
      : fname_(std::move(fname)), mode_(mode), faults_(faults), check_(faults), f_(files),
        shared_(shared) {}

  Status begin() {
    if (shared_) return f_[0]->begin();
    for (btv::KeyedFile* f : f_) {
      Status s = f->begin();
      if (!s.ok()) {
        for (btv::KeyedFile* g : f_) g->rollback();
        return s;
      }
    }
    return Status::Ok();
  }

  void read(std::string_view body, Format format) {
    whole_ = format == Format::json ? read_json_directory(body, &cats_, &ents_, faults_)
                                    : read_csv_directory(body, &ents_, faults_);
  }

  // Fields, then repeats in the file and in the directory, by folded name. Outside add mode a
  // category the directory holds already stays as it is and takes the file's entries.
  void check_categories() {
    kept_.assign(cats_.size(), false);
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
        if (mode_ != ImportMode::add) {
          kept_[i] = true;
        } else {
          check_.fault(c.name.at, "category " + excerpt(c.name.text) +
                                      " exists in the directory already (names compare "
                                        "ignoring case)");
        }
      }
    }
  }

  // Fields, the category (in the file or the directory), and repeats of the same title in
  // the same category, in the file and in the directory; what the mode does with the latter.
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
      const std::string what = entry_words(recnam, e.title.text);
      auto [k, fresh] = key_line_.emplace(btv::fold(dupkey), e.title.at.line);
      Planned::Then then = Planned::Then::insert;
      if (!fresh) {
        check_.fault(e.title.at, what + " repeats the entry whose title is on line " +
                                     std::to_string(k->second) + " (titles compare ignoring case)");
      } else if (rec().get(nullptr, dupkey.c_str(), 1, 55)) {
        if (mode_ == ImportMode::add) {
          check_.fault(e.title.at, what + " exists in the directory already (titles compare "
                                          "ignoring case; --mode skip-existing or replace "
                                          "takes such entries)");
        }
        then = mode_ == ImportMode::replace ? Planned::Then::replace : Planned::Then::skip;
      }
      planned_[i] = {std::move(recnam), std::move(dupkey), then};
    }
  }

  // A lookup that SQLite refused fails its file's transaction: then no check can be trusted.
  Status lookups() {
    for (btv::KeyedFile* f : f_) {
      if (f->failed()) {
        Status s = f->last_error();
        for (btv::KeyedFile* g : f_) g->rollback();
        return s;
      }
    }
    return Status::Ok();
  }

  // The faults in the order of their places, the first kFaultsShown of them with a count of
  // the rest; nothing written.
  Status refuse(std::ostream& report) {
    for (btv::KeyedFile* f : f_) f->rollback();
    std::stable_sort(faults_->begin(), faults_->end(),
                     [](const ImportFault& a, const ImportFault& b) {
                       return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
    const std::size_t n = faults_->size();
    for (std::size_t i = 0; i < n && i < kFaultsShown; ++i) {
      const ImportFault& f = (*faults_)[i];
      report << fname_;
      if (f.line > 0) report << ":" << f.line;
      if (f.line > 0 && f.column > 0) report << ":" << f.column;
      report << ": " << f.message << "\n";
    }
    if (n > kFaultsShown) report << "... and " << n - kFaultsShown << " more\n";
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
    ImportSummary counted;
    for (std::size_t i = 0; i < cats_.size(); ++i) {
      step();
      if (kept_[i]) continue;
      const CategoryRow& c = cats_[i];
      catnfo r{};
      put(r.catnam, c.name.text);
      put(r.key2see, c.key2see.text);
      put(r.key2use, c.key2use.text);
      put(r.key2mod, c.key2mod.text);
      put(r.modnam, c.moderator.text);
      r.allowad = c.allowad ? 1 : 0;
      if (!cat().insert(&r)) return fail(cat().last_error(), 0);
      log(0, Undo::Op::insert);
      ++counted.categories;
    }
    for (std::size_t i = 0; i < ents_.size(); ++i) {
      step();
      const EntryRow& e = ents_[i];
      const Planned& p = planned_[i];
      if (p.then == Planned::Then::skip) {
        ++counted.skipped;
        continue;
      }
      recnfo r{};
      put(r.recnam, p.recnam);
      put(r.dupkey, p.dupkey);
      put(r.title, e.title.text);
      put(r.phone, e.phone.text);
      put(r.notemsg, e.note.text);
      if (p.then == Planned::Then::replace) {
        recnfo old{};
        if (!rec().get(&old, p.dupkey.c_str(), 1, 5)) return fail(lost(rec(), p), 0);
        log(1, Undo::Op::update, &old);
        if (!rec().update(&r)) return fail(rec().last_error(), 0);
        ++counted.replaced;
      } else {
        if (!rec().insert(&r)) return fail(rec().last_error(), 0);
        log(1, Undo::Op::insert);
        ++counted.entries;
      }
      addnfo a{};
      put(a.dupkey, p.dupkey);
      if (e.has_lines) {
        put(a.infol1, e.lines[0].text);
        put(a.infol2, e.lines[1].text);
        put(a.infol3, e.lines[2].text);
        put(a.infol4, e.lines[3].text);
      }
      // The entry that replaces another brings its lines, or none: the old ones go.
      addnfo old{};
      if (p.then == Planned::Then::replace && add().get(&old, p.dupkey.c_str(), 0, 5)) {
        const bool ok = e.has_lines ? (log(2, Undo::Op::update, &old), add().update(&a))
                                    : (log(2, Undo::Op::erase, &old), add().erase());
        if (!ok) return fail(add().last_error(), 0);
        if (e.has_lines) ++counted.lines;
      } else if (add().failed()) {
        return fail(add().last_error(), 0);
      } else if (e.has_lines) {
        if (!add().insert(&a)) return fail(add().last_error(), 0);
        log(2, Undo::Op::insert);
        ++counted.lines;
      }
    }
    for (int i = 0; i < 3; ++i) {
      Status s = f_[i]->commit();
      if (!s.ok()) return fail(s, i);
    }
    counted.faults = std::move(sum->faults);
    *sum = std::move(counted);
    return Status::Ok();
  }

 private:
  struct Planned {
    enum class Then { insert, skip, replace };
    std::string recnam;
    std::string dupkey;
    Then then = Then::insert;
  };

  btv::KeyedFile& cat() { return *f_[0]; }
  btv::KeyedFile& rec() { return *f_[1]; }
  btv::KeyedFile& add() { return *f_[2]; }

  // Notes the write about to be made to file i at its current record (an insert: the one it
  // made), with the record as it was before.
  template <class Rec>
  void log(int i, Undo::Op op, const Rec* old) {
    Undo u{op, f_[i]->position(), {}};
    u.old.assign(reinterpret_cast<const char*>(old), sizeof(Rec));
    undo_[i].push_back(std::move(u));
  }
  void log(int i, Undo::Op op) { undo_[i].push_back({op, f_[i]->position(), {}}); }

  Status lost(btv::KeyedFile& f, const Planned& p) {
    return f.failed() ? f.last_error()
                      : Status::IoError(f.name() + ": " + entry_words(p.recnam, "") +
                                        " to be replaced is gone");
  }

  // The stored name of the category a typed name means: the file's new row or the
  // directory's record, compared ignoring case; "" when there is none.
  std::string category_of(const std::string& name) {
    std::string key = btv::fold(name);
    if (auto it = cat_index_.find(key); it != cat_index_.end() && !kept_[it->second]) {
      return cats_[it->second].name.text;
    }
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
      Status u = undo(*f_[i], undo_[i]);
      if (!u.ok()) {
        left += "; " + std::to_string(undo_[i].size()) + " records it wrote to " +
                f_[i]->name() + " could not be put back (" + u.message() + "): run qorzl check";
      }
    }
    return Status::IoError(fname_ + (left.empty() ? ": import failed and nothing was written: "
                                                  : ": import failed: ") +
                           why.message() + left);
  }

  std::string fname_;
  ImportMode mode_;
  std::vector<ImportFault>* faults_;
  Checker check_;
  std::array<btv::KeyedFile*, 3> f_;
  bool shared_ = false;
  std::vector<CategoryRow> cats_;
  std::vector<EntryRow> ents_;
  bool whole_ = true;
  std::vector<bool> kept_;  // per category row: the directory's stays
  std::unordered_map<std::string, std::size_t> cat_index_;  // folded name -> row
  std::unordered_map<std::string, std::string> dir_cats_;   // folded name -> stored name or ""
  std::unordered_map<std::string, int> key_line_;           // folded composite key -> line
  std::vector<Planned> planned_;                            // per entry row
  std::vector<Undo> undo_[3];                               // what was written, per file
};

Status read_file(const std::filesystem::path& file, std::string* text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Status::IoError(file.string() + ": cannot be read");
  text->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::IoError(file.string() + ": cannot be read");
  return Status::Ok();
}

}  // namespace

Format format_for(const std::filesystem::path& file) {
  return host::text::same(file.extension().string(), ".csv") ? Format::csv : Format::json;
}

namespace {

// "1 entry", "2 entries": the counts an operator reads.
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string import_counts(const ImportSummary& sum) {
  std::string out = counted(sum.categories, "category", "categories") + ", " +
                    counted(sum.entries, "entry", "entries") + " and " +
                    counted(sum.lines, "record", "records") + " of additional lines";
  if (sum.replaced > 0) out += "; " + counted(sum.replaced, "entry", "entries") + " replaced";
  if (sum.skipped > 0) out += "; " + counted(sum.skipped, "entry", "entries") + " already there left";
  return out;
}

namespace {

Status import_text(const std::array<btv::KeyedFile*, 3>& files, bool shared,
                   const std::string& fname, std::string_view body, const ImportOptions& options,
                   std::ostream& report, ImportSummary* summary) {
  ImportSummary local;
  ImportSummary& sum = summary ? *summary : local;
  sum = {};
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // spreadsheets write a BOM

  Import im(fname, options.mode, &sum.faults, files, shared);
  Status s = im.begin();
  if (!s.ok()) return s;
  im.read(body, options.format);
  im.check_categories();
  im.check_entries();
  s = im.lookups();
  if (!s.ok()) return s;
  if (!sum.faults.empty()) return im.refuse(report);
  s = im.write(&sum, options.progress);
  if (!s.ok()) return s;
  report << "imported " << import_counts(sum) << " from " << fname << "\n";
  return Status::Ok();
}

}  // namespace

Status import_into(const std::array<btv::KeyedFile*, 3>& files, bool shared,
                   const std::filesystem::path& file, const ImportOptions& options,
                   std::ostream& report, ImportSummary* summary) {
  if (summary) *summary = {};
  std::string text;
  Status s = read_file(file, &text);
  if (!s.ok()) return s;
  return import_text(files, shared, file.string(), text, options, report, summary);
}

Status import_database(const std::string& conninfo, const std::filesystem::path& file,
                       const ImportOptions& options, std::ostream& report,
                       ImportSummary* summary) {
  if (summary) *summary = {};
  std::string text;
  Status s = read_file(file, &text);
  if (!s.ok()) return s;
  std::unique_ptr<btv::pg::Database> db;
  s = btv::pg::Database::open(conninfo, options.files, &db);
  if (!s.ok()) return s;
  std::array<std::unique_ptr<btv::KeyedFile>, 3> files;
  s = open_pg_files(*db, options.files, &files);
  if (!s.ok()) return s;
  return import_text({files[0].get(), files[1].get(), files[2].get()}, true, file.string(), text,
                     options, report, summary);
}

Status import_directory(const std::filesystem::path& dir, const std::filesystem::path& file,
                        const ImportOptions& options, std::ostream& report,
                        ImportSummary* summary) {
  if (summary) *summary = {};
  host::DirLock lock;
  Status s = lock_directory(dir, &lock);
  if (!s.ok()) return s;
  // Read once before the files open, so an unreadable file refolds nothing.
  std::string text;
  s = read_file(file, &text);
  if (!s.ok()) return s;

  DataFiles data;
  s = data.open(dir, options.files, report);
  if (!s.ok()) return s;
  return import_text({data.files[0], data.files[1], data.files[2]}, false, file.string(), text,
                     options, report, summary);
}

}  // namespace qorzl::tools
