// Telling what a call's writes changed (see audit.h).
#include "host/audit.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "frame/records.h"
#include "host/visible.h"

namespace qorzl::host {
namespace {

// The text of a NUL-terminated field of size bytes at offset, never past the field.
std::string field(std::string_view rec, std::size_t offset, std::size_t size) {
  if (offset >= rec.size()) return {};
  std::string_view f = rec.substr(offset, size);
  return std::string(f.substr(0, f.find('\0')));
}

std::string quoted(std::string_view name) { return "\"" + visible(name) + "\""; }

std::string counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int lines_held(std::string_view rec) {
  const std::size_t offsets[] = {offsetof(addnfo, infol1), offsetof(addnfo, infol2),
                                 offsetof(addnfo, infol3), offsetof(addnfo, infol4)};
  int n = 0;
  for (std::size_t o : offsets) n += !field(rec, o, sizeof addnfo::infol1).empty();
  return n;
}

const char* verb(int op) {
  static const char* const kVerbs[] = {"added", "edited", "deleted"};
  return kVerbs[op];
}

// One thing a call changed, as told: a category, an entry (with its lines), or lines alone.
struct Item {
  std::string text;                 // "added entry ..." without the lines
  std::string dupkey;               // an entry's or its lines' composite key; "" for a category
  std::optional<int> stored;        // lines stored with it
  std::optional<int> removed;       // lines removed with it
  bool lines_only = false;
};

std::string entry_name(std::string_view cat, std::string_view title) {
  return quoted(cat) + "/" + quoted(title);
}

// A composite key split where the category name ends; an entry's own fields are not at hand
// when only its lines were written.
std::string entry_of_key(std::string_view dupkey) {
  const std::size_t at = dupkey.find(kJoint);
  if (at == std::string_view::npos) return quoted(dupkey);
  return entry_name(dupkey.substr(0, at), dupkey.substr(at + std::strlen(kJoint)));
}

std::string told(const Item& it) {
  if (it.lines_only) {
    if (it.stored) return "stored " + counted(*it.stored, "line", "lines") + " of entry " + it.text;
    return "removed " + counted(it.removed.value_or(0), "line", "lines") + " of entry " + it.text;
  }
  std::string s = it.text;
  if (it.stored) s += " (" + counted(*it.stored, "line", "lines") + " stored)";
  else if (it.removed) s += " (" + counted(*it.removed, "line", "lines") + " removed)";
  return s;
}

std::string walk_line(const std::string& who, int entries, int lines, const std::string& cat,
                      const char* tail) {
  return who + " removed " + counted(entries, "entry", "entries") + " and " +
         counted(lines, "line", "lines") + " of deleted category " + quoted(cat) + tail;
}

}  // namespace

void Audit::begin() {
  hearing_ = true;
  writes_.clear();
}

void Audit::wrote(std::string_view file, std::string_view op, std::string_view rec) {
  if (!hearing_) return;
  Write w;
  if (file == kCategoryFile.name) {
    w.kind = Kind::category;
  } else if (file == kEntryFile.name) {
    w.kind = Kind::entry;
  } else if (file == kAddFile.name) {
    w.kind = Kind::lines;
  } else {
    return;
  }
  if (op == "insert") {
    w.op = Op::insert;
  } else if (op == "update") {
    w.op = Op::update;
  } else if (op == "delete") {
    w.op = Op::erase;
  } else {
    return;
  }
  w.rec.assign(rec);
  writes_.push_back(std::move(w));
}

void Audit::undone() { writes_.clear(); }

std::vector<std::string> Audit::ended(int unum, std::string_view who, bool cycle, bool walking) {
  std::vector<std::string> out;
  const std::string name = quoted(who);
  auto walk = walks_.find(unum);
  // A walk's removals come in its status cycles; a line typed meanwhile removes nothing of it.
  bool removing = walk != walks_.end() && cycle;
  std::vector<Item> items;
  for (const Write& w : writes_) {
    const int op = static_cast<int>(w.op);
    if (removing && w.op == Op::erase && w.kind != Kind::category) {
      if (w.kind == Kind::entry) ++walk->second.entries;
      else walk->second.lines += lines_held(w.rec);
      continue;
    }
    switch (w.kind) {
      case Kind::category: {
        const std::string cat = field(w.rec, offsetof(catnfo, catnam), sizeof catnfo::catnam);
        items.push_back({std::string(verb(op)) + " category " + quoted(cat), "", {}, {}, false});
        if (w.op == Op::erase) {
          if (walk != walks_.end()) {
            out.push_back(walk_line(walk->second.who, walk->second.entries, walk->second.lines,
                                    walk->second.category, ""));
          }
          walk = walks_.insert_or_assign(unum, Walk{name, cat, 0, 0}).first;
          removing = true;
        }
        break;
      }
      case Kind::entry: {
        const std::string cat = field(w.rec, offsetof(recnfo, recnam), sizeof recnfo::recnam);
        const std::string title = field(w.rec, offsetof(recnfo, title), sizeof recnfo::title);
        items.push_back({std::string(verb(op)) + " entry " + entry_name(cat, title),
                         field(w.rec, offsetof(recnfo, dupkey), sizeof recnfo::dupkey), {}, {},
                         false});
        break;
      }
      case Kind::lines: {
        const std::string key = field(w.rec, offsetof(addnfo, dupkey), sizeof addnfo::dupkey);
        Item* it = nullptr;
        for (Item& i : items) {
          if (!i.dupkey.empty() && i.dupkey == key) it = &i;
        }
        if (!it) {
          items.push_back({entry_of_key(key), key, {}, {}, true});
          it = &items.back();
        }
        // Lines replaced in one call (the old record deleted, the new one inserted) are stored.
        if (w.op == Op::erase) {
          if (!it->stored) it->removed = lines_held(w.rec);
        } else {
          it->stored = lines_held(w.rec);
          it->removed.reset();
        }
        break;
      }
    }
  }
  writes_.clear();
  hearing_ = false;
  if (!items.empty()) {
    std::string line = name;
    for (std::size_t i = 0; i < items.size(); ++i) line += (i ? "; " : " ") + told(items[i]);
    out.push_back(std::move(line));
  }
  if (walk != walks_.end() && !walking) {
    // A category without entries needs no second line: its deletion was all there was.
    const Walk& w = walk->second;
    if (w.entries > 0 || w.lines > 0) {
      out.push_back(walk_line(w.who, w.entries, w.lines, w.category, ""));
    }
    walks_.erase(walk);
  }
  return out;
}

std::vector<std::string> Audit::cut_short() {
  std::vector<std::string> out;
  for (const auto& [unum, w] : walks_) {
    out.push_back(walk_line(w.who, w.entries, w.lines, w.category, " (cut short at shutdown)"));
  }
  walks_.clear();
  return out;
}

}  // namespace qorzl::host
