// The repair's rewrites (see rewrites.h).
#include "tools/rewrites.h"

#include <map>
#include <memory>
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

std::size_t Rewrites::root(std::size_t i) {
  while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
  return i;
}

void Rewrites::tie(std::size_t a, std::size_t b) { parent_[root(a)] = root(b); }

void Rewrites::refuse(std::size_t i, std::string why) {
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
    if (at != 0) {
      refuse(i, "its key once repaired, " + key + ", is that of the record at position " +
                    std::to_string(at) + " (keys compare ignoring case)");
    }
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
  for (std::size_t i = 0; i < all_.size(); ++i) {
    if (!all_[i].refused.empty()) blocked.emplace(root(i), i);
  }
  for (std::size_t i = 0; i < all_.size(); ++i) {
    auto it = blocked.find(root(i));
    if (it == blocked.end() || it->second == i) continue;
    const Rewrite& cause = all_[it->second];
    refuse(i, "it is tied by key to the record at position " + std::to_string(cause.pos) + " of " +
                  name(cause.file) + ", which is left as it is");
  }
  return Status::Ok();
}

Status Rewrites::write(const std::filesystem::path& dir, std::ostream& report,
                       int64_t* rewritten) {
  static constexpr DataFile kOrder[] = {DataFile::lines, DataFile::entries, DataFile::categories};
  std::string done;  // the files rewritten so far, for a failure's message
  for (DataFile which : kOrder) {
    std::vector<const Rewrite*> mine;
    for (const Rewrite& r : all_) {
      if (r.file == which && r.refused.empty()) mine.push_back(&r);
    }
    if (mine.empty()) continue;
    const filedef& d = kDataFiles[static_cast<int>(which)];
    std::unique_ptr<btv::File> f;
    Status s = btv::File::open(dir / d.name, d.reclen, {}, &f);
    if (s.ok()) s = f->begin();
    std::vector<char> buf(static_cast<std::size_t>(d.reclen));
    for (std::size_t i = 0; s.ok() && i < mine.size(); ++i) {
      if (!f->get_at(buf.data(), mine[i]->pos, 0) || !f->update(mine[i]->rec.data())) {
        s = f->failed() ? f->last_error()
                        : Status::IoError(f->name() + ": the record at position " +
                                          std::to_string(mine[i]->pos) + " is gone");
        f->rollback();
      }
    }
    if (s.ok()) s = f->commit();
    if (!s.ok()) {
      if (done.empty()) return s;
      return Status::IoError(s.message() + "; " + done + " rewritten already: run the repair "
                             "again, which completes it");
    }
    for (const Rewrite* r : mine) {
      report << "rewrote in " << d.name << " at position " << r->pos << ": " << r->what << " ("
             << r->fields << ")" << (r->now.empty() ? "" : ", now " + r->now) << "\n";
    }
    *rewritten += static_cast<int64_t>(mine.size());
    done += (done.empty() ? "" : " and ") + std::string(d.name);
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
