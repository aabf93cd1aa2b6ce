// The repair's rewrites (see rewrites.h).
#include "tools/rewrites.h"

#include <map>
#include <utility>

#include "btv/btv.h"
#include "frame/records.h"
#include "tools/dir_json.h"

namespace qorzl::tools {
namespace {

int unique_key(DataFile f) { return f == DataFile::entries ? 1 : 0; }

const char* name(DataFile f) { return Snapshot::name(f); }

}  // namespace

std::size_t Rewrites::add(Rewrite r) {
  all_.push_back(std::move(r));
  parent_.push_back(parent_.size());
  return all_.size() - 1;
}

// Climbs to the representative of i's group, hooking the nodes it visits to their grandparents on
// the way, so later climbs are shorter. That writes parent_, hence no const. A rewrite that was
// never tied is its own root.
std::size_t Rewrites::root(std::size_t i) {
  while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
  return i;
}

// Joins the two whole groups, not just a and b, so ties carry over: after tie(0, 1) and tie(1, 2)
// all three share one root. Repeating a tie changes nothing, as the root is then set to itself.
void Rewrites::tie(std::size_t a, std::size_t b) { parent_[root(a)] = root(b); }

void Rewrites::refuse(std::size_t i, std::string why) {
  // The first reason stands; settle() may give several for one rewrite and counts on this.
  if (all_[i].refused.empty()) all_[i].refused = std::move(why);
}

Status Rewrites::settle(Snapshot* snap) {
  std::map<std::pair<DataFile, std::string>, std::size_t> first;  // new key: who gives it
  for (std::size_t i = 0; i < all_.size(); ++i) {
    Rewrite& r = all_[i];
    if (r.key.empty()) continue;
    const std::string key = shown(r.key);
    std::string rec;
    int32_t at = 0;
    Status s = snap->find(r.file, unique_key(r.file), r.key, &rec, &at);
    if (!s.ok()) return s;
    // at keeps its 0 when no record holds the key.
    if (at != 0) {
      refuse(i, "its key once repaired, " + key + ", is that of the record at position " +
                    std::to_string(at) + " (keys compare ignoring case)");
    }
    // emplace keeps the first giver of a key. If rewrites 0, 3 and 7 give the same one, 3 and 7
    // are refused naming 0, and 0 naming 3.
    auto [it, fresh] = first.emplace(std::make_pair(r.file, r.key), i);
    if (!fresh) {
      Rewrite& other = all_[it->second];
      refuse(i, "its key once repaired, " + key + ", would also be that of the record at "
                "position " + std::to_string(other.pos) + ", which is not UTF-8 either");
      refuse(it->second, "its key once repaired, " + key + ", would also be that of the record "
                         "at position " + std::to_string(r.pos) + ", which is not UTF-8 either");
    }
  }
  // A record tied to one left alone stays too: rewriting it alone would untie them.
  std::map<std::size_t, std::size_t> blocked;  // root: the first refused rewrite under it
  // Needs the finished key checks, since a later rewrite can refuse an earlier one.
  for (std::size_t i = 0; i < all_.size(); ++i) {
    if (!all_[i].refused.empty()) blocked.emplace(root(i), i);
  }
  for (std::size_t i = 0; i < all_.size(); ++i) {
    auto it = blocked.find(root(i));
    // With 2 and 5 tied and only 5 refused, blocked maps their root to 5: 5 is passed over as the
    // cause, and 2 is refused naming 5's position.
    if (it == blocked.end() || it->second == i) continue;
    const Rewrite& cause = all_[it->second];
    refuse(i, "it is tied by key to the record at position " + std::to_string(cause.pos) + " of " +
                  name(cause.file) + ", which is left as it is");
  }
  return Status::Ok();
}

// Looks at refused alone, not at the ties, so settle() must come first for tied rewrites to stand
// or fall together.
Status Rewrites::write(const std::array<btv::KeyedFile*, 3>& files, std::ostream& done,
                       int64_t* rewritten) {
  std::vector<char> buf;
  // Named as the files commit, children first.
  for (DataFile which : {DataFile::lines, DataFile::entries, DataFile::categories}) {
    btv::KeyedFile& f = *files[static_cast<std::size_t>(which)];
    buf.resize(static_cast<std::size_t>(f.reclen()));
    for (const Rewrite& r : all_) {
      if (r.file != which || !r.refused.empty()) continue;
      if (!f.get_at(buf.data(), r.pos, 0) || !f.update(r.rec.data())) {
        return f.failed() ? f.last_error()
                          : Status::IoError(f.name() + ": the record at position " +
                                            std::to_string(r.pos) + " is gone");
      }
      done << "rewrote in " << name(r.file) << " at position " << r.pos << ": " << r.what
           << " (" << r.fields << ")" << (r.now.empty() ? "" : ", now " + r.now) << "\n";
      // After a failure part way, the count and done still include the rewrites before it.
      ++*rewritten;
    }
  }
  return Status::Ok();
}

int64_t Rewrites::report_refused(std::ostream& report) const {
  int64_t n = 0;
  for (const Rewrite& r : all_) {
    if (r.refused.empty()) continue;
    report << "left alone in " << name(r.file) << " at position " << r.pos << ": " << r.what
           << " (" << r.fields << "): " << r.refused << "\n";
    ++n;
  }
  return n;
}

}  // namespace qorzl::tools
