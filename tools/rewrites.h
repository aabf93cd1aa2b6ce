// The repair's rewrites of records whose text is not UTF-8: records whose keys tie them
// together are rewritten together or not at all, and none is rewritten into a unique key
// that another record holds or would hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dirtools.h"

namespace qorzl::tools {

struct Rewrite {
  DataFile file = DataFile::categories;
  int32_t pos = 0;
  std::string rec;      // the whole record as the rewrite leaves it
  std::string what;     // the record as the report names it, before the rewrite
  std::string now;      // its name after the rewrite when that differs, else empty
  std::string fields;   // the fields rewritten, as the report lists them
  std::string key;      // its unique key, folded, after the rewrite; empty when that key stays
  std::string refused;  // why it is left as it is; empty while it is to be made
};

class Rewrites {
 public:
  // Adds a rewrite; returns its number for tie() and refuse().
  std::size_t add(Rewrite r);
  // Makes a and b one: both are made, or neither.
  void tie(std::size_t a, std::size_t b);
  // Leaves the rewrite, and all tied to it, as they are.
  void refuse(std::size_t i, std::string why);

  // Refuses each rewrite whose new unique key a record of snap holds, or another rewrite
  // would give, then everything tied to a refused one. Fails only when snap cannot be read.
  Status settle(Snapshot* snap);

  // Makes the rewrites not refused in files (categories, entries, lines), inside their
  // transactions, which it neither begins nor ends; each rewrite is named on done (for the
  // report once the repair commits) and counted in *rewritten. On failure the status is the
  // write's, or names the record that is gone.
  Status write(const std::array<btv::KeyedFile*, 3>& files, std::ostream& done, int64_t* rewritten);

  // Names each refused rewrite on report, one line each; returns how many.
  int64_t report_refused(std::ostream& report) const;

  const Rewrite& at(std::size_t i) const { return all_[i]; }
  bool empty() const { return all_.empty(); }

 private:
  std::size_t root(std::size_t i);
  std::vector<Rewrite> all_;
  std::vector<std::size_t> parent_;
};

}  // namespace qorzl::tools
