// Reporting look-alike and unruly account names (see check_names.h).
#include "tools/check_names.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "host/names.h"
#include "host/text.h"
#include "host/visible.h"

namespace qorzl::tools {
namespace {

// `"Sуsop" (U+0443)`: what the eye cannot tell apart is told by its code points.
std::string shown_name(const std::string& name) {
  std::string out = "\"" + host::visible(name) + "\"";
  std::vector<char32_t> cps;
  // A name that cannot be decoded as UTF-8 is given in its visible form alone, since there are no
  // code points to list.
  if (!host::text::decode_utf8(name, &cps)) return out;
  std::string points;
  for (char32_t cp : cps) {
    if (cp < 0x80) continue;
    char buf[16];
    // Pads to four hex digits and grows when the value needs more: 0x443 gives U+0443, 0x1F600
    // gives U+1F600. Even a full 32-bit value with the leading space and the NUL takes 12 bytes,
    // so buf never cuts one short.
    std::snprintf(buf, sizeof buf, "%sU+%04X", points.empty() ? "" : " ",
                  static_cast<unsigned>(cp));
    points += buf;
  }
  return points.empty() ? out : out + " (" + points + ")";
}

}  // namespace

namespace {

// The names of the account database opened (or the reason it was not) as the header says.
Status names_of(const Status& opened, host::AccountDb* db, std::string_view where,
                std::ostream& report, int64_t* findings) {
  std::vector<host::AccountInfo> accounts;
  Status s = opened;
  // db is used only when the open succeeded, so both callers can pass the pointer of a failed open
  // along with its status. A failed open and a failed list then share the branch below.
  if (s.ok()) s = db->list(&accounts);
  if (!s.ok()) {
    // A database that cannot be read is a finding, not an error: the result is still Ok, and the
    // caller learns of it from the count and the report.
    ++*findings;
    report << where << ": the names were not checked: " << s.message() << "\n";
    return Status::Ok();
  }
  std::vector<std::string> names;
  for (const host::AccountInfo& a : accounts) names.push_back(a.name);
  for (const std::vector<std::string>& group : host::look_alike_groups(names)) {
    ++*findings;
    std::string listed;
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Three names read as "a, b and c", two as "a and b".
      if (i > 0) listed += i + 1 == group.size() ? " and " : ", ";
      listed += shown_name(group[i]);
    }
    report << where << ": the names " << listed
           << " look alike (each account is left as it is; a new name like them is refused)\n";
  }
  // Runs over all the names again, whatever group they were in, so a look-alike name that also
  // breaks a rule adds to two findings.
  for (const std::string& name : names) {
    const Status rule = host::check_name(name);
    if (rule.ok()) continue;
    ++*findings;
    report << where << ": a name a new account could not have: " << rule.message()
           << " (the account is left as it is)\n";
  }
  return Status::Ok();
}

}  // namespace

Status check_account_names(const std::filesystem::path& dir, std::ostream& report,
                           int64_t* findings) {
  *findings = 0;
  const auto path = dir / std::string(host::kAccountsFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Status::Ok();
  std::unique_ptr<host::AccountDb> db;
  Status s = host::AccountDb::open(path, {}, &db);
  return names_of(s, db.get(), host::kAccountsFile, report, findings);
}

Status check_account_names_pg(const std::string& conninfo, std::ostream& report,
                              int64_t* findings) {
  *findings = 0;
  std::unique_ptr<host::AccountDb> db;
  Status s = host::AccountDb::open_pg(conninfo, {}, &db);
  return names_of(s, db.get(), "accounts", report, findings);
}

}  // namespace qorzl::tools
