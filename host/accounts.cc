// The account database and the rules for names, keys and passwords (see accounts.h).
#include "host/accounts.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/private_files.h"
#include "host/account_store.h"
#include "host/hasher.h"
#include "host/host.h"
#include "host/text.h"

namespace qorzl::host {

namespace {

// ---- Text rules -------------------------------------------------------------------------

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// What could turn or end the line a message is shown on: controls, format characters (the
// bidi controls among them) and line or paragraph separators.
bool rewrites_a_line(char32_t cp) {
  // The C0 and C1 controls have a category of their own and reach the default branch. U+202E, a
  // bidi override, is a format character and answers true here, while U+0085 answers true through
  // is_control.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return is_control(cp);
  }
}

}  // namespace

// Makes text that came from outside fit to stand in a one-line message. The ASCII controls go
// first, byte by byte. If what is left is not UTF-8, or holds a character that rewrites the line,
// every byte from 0x80 up becomes '?' as well: "é" (two bytes) followed by U+202E (three bytes) is
// shown as five question marks. ASCII letters survive either way.
std::string in_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b == 0x7F ? '?' : c);
  }
  std::vector<char32_t> cps;
  if (!text::decode_utf8(out, &cps) || std::any_of(cps.begin(), cps.end(), rewrites_a_line)) {
    for (char& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  return "\"" + out + "\"";
}

namespace {

// Each byte is replaced by one byte, so the length stays the same and a key that passed
// check_key's limits still keeps them once folded.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::fold(c);
  return out;
}

// An exact comparison, so the keys must be in folded form already, as normalise_keys leaves them.
// Their order does not matter here.
bool holds_sysop(const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), "SYSOP") != keys.end();
}

// Tests the shape only: the prefix, fewer than 128 bytes and no NUL. The parameters, salt and
// digest are not parsed, so a string that passes may still match no password.
bool looks_like_hash(std::string_view h) {
  return (h.starts_with("$argon2id$") || h.starts_with("$argon2i$")) && h.size() < 128 &&
         h.find('\0') == std::string_view::npos;
}

Status no_account(std::string_view name) {
  return Status::NotFound(in_quotes(name) + ": no such account");
}

}  // namespace

// ---- Storage helpers --------------------------------------------------------------------

namespace {
// check_key refuses control characters, so no key can hold this byte, while a space inside a key
// is allowed. The SQLite store's other_sysops and its upgrade from version 1 spell the same byte
// as char(10), so changing it here alone would break them.
constexpr char kKeySeparator = '\n';
}  // namespace

// Puts the separator between keys only: {"A", "SYSOP"} becomes A, a newline, SYSOP, and an empty
// list becomes an empty string, which split_keys turns back into an empty list.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += kKeySeparator;
    out += k;
  }
  return out;
}

// The reverse of join_keys. Empty pieces are dropped, so doubled, leading or trailing separators
// add no key. The order is kept as stored, and nothing is checked or folded again.
std::vector<std::string> split_keys(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    std::size_t sep = s.find(kKeySeparator);
    std::string_view k = s.substr(0, sep);
    if (!k.empty()) out.emplace_back(k);
    if (sep == std::string_view::npos) break;
    s.remove_prefix(sep + 1);
  }
  return out;
}

// The results of the three parsers are dropped on purpose: a stored word they refuse is not
// reported, so it does not stop the account from being read.
Preferences preferences_from(const std::string& charset, const std::string& colour,
                             const std::string& paging) {
  Preferences p;
  (void)parse_charset(charset, &p.charset);
  (void)parse_colour(colour, &p.colour);
  (void)parse_paging(paging, &p.paging);
  return p;
}

// ---- Rules ------------------------------------------------------------------------------

std::string typed_key(std::string_view text) {
  // The cut comes after the cleaning, so it can leave a space at the end that nothing trims: 14
  // letters, a space and more text become 15 bytes ending in that space. check_key lets such keys
  // through for this reason.
  std::string line = text::clean_line(text, static_cast<std::size_t>(kMaxLine));
  return upper(text::utf8_prefix(line, static_cast<std::size_t>(kMaxKeyBytes)));
}

// Judges a key as given, without folding it. The test for an empty key has to come first, since
// front() and back() below need at least one byte, and the decoding has to come before the search
// for controls, which reads the decoded characters.
Status check_key(std::string_view key) {
  std::vector<char32_t> cps;
  if (key.empty()) return Status::Invalid("a key needs 1 to 15 bytes");
  if (!text::decode_utf8(key, &cps)) return Status::Invalid(in_quotes(key) + ": a key must be UTF-8 text");
  if (std::any_of(cps.begin(), cps.end(), is_control)) {
    return Status::Invalid(in_quotes(key) + ": a key may not hold control characters");
  }
  if (key.front() == ' ') {
    return Status::Invalid(in_quotes(key) + ": a key may not begin with a space (typed keys " +
                           "are trimmed)");
  }
  if (key.size() > static_cast<std::size_t>(kMaxKeyBytes)) {
    return Status::Invalid(in_quotes(key) + ": a key has at most 15 bytes (a category's key " +
                           "typed so holds " + in_quotes(typed_key(key)) + ")");
  }
  // The cut falls between characters, so it can come up to three bytes short of 15. After 12 bytes
  // a four-byte character would end at 16 and is dropped, leaving a possible space as byte 12;
  // after 11 bytes it would end at 15 and fit.
  if (key.back() == ' ' && key.size() < static_cast<std::size_t>(kMinKeyBytesEndingInSpace)) {
    return Status::Invalid(in_quotes(key) + ": a key may not end with a space (typed keys are " +
                           "trimmed; only the cut at 15 bytes can leave one, from 12 bytes on)");
  }
  return Status::Ok();
}

// The result is sorted and free of duplicates, which the binary searches in AccountDb::set_keys
// depend on. Folding comes before the sort, so two spellings that fold alike become one key. The
// first bad key ends the work and leaves *out as it was.
Status normalise_keys(const std::vector<std::string>& keys, std::vector<std::string>* out) {
  std::vector<std::string> result;
  for (const std::string& k : keys) {
    Status s = check_key(k);
    if (!s.ok()) return s;
    result.push_back(upper(k));
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  *out = std::move(result);
  return Status::Ok();
}

Status check_password(std::string_view password, int min_chars) {
  int chars = 0;
  for (char c : password) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Status::Invalid("the password holds a control character");
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é", the bytes C3 A9,
    // counts as one. The count means something only for valid UTF-8, which is tested before it is
    // used.
    if ((b & 0xC0) != 0x80) ++chars;
  }
  // A typed line reaches the host as UTF-8, with U+FFFD for bytes that are not: a password
  // holding either could never be typed the same way again.
  if (!text::valid_utf8(password)) {
    return Status::Invalid("the password is not UTF-8 text (is the terminal or the input set "
                           "to another character set?)");
  }
  if (password.find(text::kReplacement) != std::string_view::npos) {
    return Status::Invalid("the password holds U+FFFD, the mark of bytes that were not UTF-8 "
                           "(is the terminal set to another character set?)");
  }
  // The empty password is tested by itself because min_chars may be 0 or less. The message then
  // still asks for at least 1.
  if (chars < min_chars || password.empty()) {
    return Status::Invalid("the password is too short: it needs at least " +
                           std::to_string(std::max(min_chars, 1)) + " characters");
  }
  // The upper limit is in bytes, unlike the lower one: 128 characters of two bytes each make 256
  // bytes and are refused.
  if (password.size() > static_cast<std::size_t>(kMaxPasswordBytes)) {
    return Status::Invalid("the password is too long: at most 255 bytes");
  }
  if (password.front() == ' ' || password.back() == ' ') {
    return Status::Invalid("the password may not begin or end with a space");
  }
  return Status::Ok();
}

// ---- AccountDb --------------------------------------------------------------------------

struct AccountDb::Impl {
  // The backend, SQLite or PostgreSQL, owned here. It stores and finds rows; the rules on names,
  // keys, the last sysop and skeletons are applied in this file, above it.
  std::unique_ptr<AccountStore> store;
  // Gives the time for an account's creation and logins. AccountDb::adopt sets it, to the caller's
  // clock or else to std::time, before anything can call it.
  std::function<int64_t()> now;

  // The stored spelling of a name; NotFound when there is no such account.
  Status spelling(std::string_view name, std::string* out) {
    std::optional<std::string> found;
    Status s = store->spelling(name, &found);
    if (!s.ok()) return s;
    if (!found) return no_account(name);
    *out = std::move(*found);
    return Status::Ok();
  }

  // The look-alike test and the insert are one transaction, so two programs adding names
  // that look alike beside each other cannot both pass it.
  Status insert(std::string_view name, const std::vector<std::string>& keys,
                std::string_view hash) {
    // An error returned from the function rolls the transaction back. admit has tested the name
    // already, but without the lock, and a slow hash may have run since, so the tests that another
    // program can upset are made again here.
    return store->write([&] {
      Status s = unlike_any(name);
      if (!s.ok()) return s;
      s = store->insert({name, keys, hash, now(), name_skeleton(name)});
      // The store reports a name that exists with an empty message, so taken() supplies the one
      // the user sees.
      if (s.code() == Status::Code::exists) return taken(name);
      // SSH keys left by an account removed by hand would let its keys log in as the new one.
      return s.ok() ? store->drop_ssh_keys(name) : s;
    });
  }

  // Names the holder only when its spelling differs: asking for "bob" when "Bob" is stored says
  // who has it. If the second lookup fails, the shorter message is still right, as the caller
  // already knows that the name is taken.
  Status taken(std::string_view name) {
    std::string existing;
    if (spelling(name, &existing).ok() && existing != name) {
      return Status::Exists(in_quotes(name) + ": the name is taken (by " + in_quotes(existing) + ")");
    }
    return Status::Exists(in_quotes(name) + ": the name is taken");
  }

  // Exists, naming the first, when a taken name has the skeleton of one of name's probes.
  Status unlike_any(std::string_view name) {
    std::optional<std::string> like;
    Status s = store->skeleton_taken(name_probes(name), &like);
    // One return serves two cases: the store's error, or Ok when no look-alike was found.
    if (!s.ok() || !like) return s;
    return Status::Exists(in_quotes(name) + ": the name is taken: it looks like " +
                          in_quotes(*like));
  }

  // The sense of spelling() is turned round here: Ok means that the name is taken, and NotFound is
  // the answer that lets the look-alike test go on. Any other code, from check_name or from the
  // store, is handed back as it is.
  Status name_free(std::string_view name) {
    Status s = check_name(name);
    std::string existing;
    if (s.ok()) s = spelling(name, &existing);
    if (s.ok()) return taken(name);
    return s.code() == Status::Code::not_found ? unlike_any(name) : s;
  }

  // Checks name and keys, and that the name is free, before any slow hash.
  Status admit(std::string_view name, const std::vector<std::string>& keys,
               std::vector<std::string>* folded) {
    Status s = normalise_keys(keys, folded);
    return s.ok() ? name_free(name) : s;
  }

  // The keys an account holds; NotFound when there is no such account.
  Status keys_of(std::string_view name, std::vector<std::string>* out) {
    std::optional<std::vector<std::string>> found;
    Status s = store->keys(name, &found);
    if (!s.ok()) return s;
    if (!found) return no_account(name);
    *out = std::move(*found);
    return Status::Ok();
  }

  // Ok when an account other than name holds SYSOP; else Invalid with what says why.
  Status another_sysop(std::string_view name, const std::string& what) {
    // Must run in the same write transaction as the change it guards. Otherwise two programs could
    // each count the other's sysop and both go on, leaving none.
    int64_t others = 0;
    Status s = store->other_sysops(name, &others);
    if (!s.ok() || others > 0) return s;
    return Status::Invalid(what + " leaves no account holding SYSOP (--force overrides)");
  }

  // A version that cannot be read counts as out of date, so doubt leads to making the skeletons
  // again rather than to trusting old ones.
  bool skeletons_current() {
    std::string version;
    return store->skeleton_version(&version).ok() && version == name_skeleton_version();
  }

  // Makes every name's skeleton again, unless they were made with this program's data.
  Status make_skeletons() {
    if (skeletons_current()) return Status::Ok();
    // All names are read before the first update, so no row is changed while a query still walks
    // the table. Rows are addressed by number, not by name.
    std::vector<std::pair<int64_t, std::string>> names;  // row, name
    Status s = store->names(&names);
    for (const auto& [row, name] : names) {
      if (s.ok()) s = store->set_skeleton(row, name_skeleton(name));
    }
    // Recorded last, and only when every row succeeded. With the transaction around it, the
    // recorded version cannot claim skeletons that were not made.
    return s.ok() ? store->set_skeleton_version(name_skeleton_version()) : s;
  }

  // Converts an older database to this version and makes its skeletons again when their data
  // changed, all in one transaction, from what it holds once the write lock is ours: another
  // program may have converted it first.
  Status upgrade() {
    // This first look takes no write lock, so opening an up-to-date database does not wait for a
    // writer. Its answer may be stale by the time the lock is held, which is why make_skeletons
    // asks again inside.
    if (!store->outdated() && skeletons_current()) return Status::Ok();
    return store->write([&] {
      Status s = store->convert();
      return s.ok() ? make_skeletons() : s;
    });
  }

  // Sets the hash whatever the old one was. No row changed means that no account has the name;
  // setting the same hash again still counts as a change in SQLite, which counts the rows matched.
  Status update_hash(std::string_view name, std::string_view hash) {
    if (!looks_like_hash(hash)) return Status::Invalid("not a password hash");
    bool changed = false;
    Status s = store->set_hash(name, hash, std::nullopt, &changed);
    if (!s.ok()) return s;
    return changed ? Status::Ok() : no_account(name);
  }
};

AccountDb::AccountDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AccountDb::~AccountDb() = default;

Status AccountDb::create(const std::filesystem::path& path) {
  return create_sqlite_store(path.string());
}

// Takes over the store and brings its database up to date before anyone can use it. On failure
// *out keeps what it held and the store is destroyed along with impl.
Status AccountDb::adopt(std::unique_ptr<AccountStore> store, const AccountOptions& options,
                        std::unique_ptr<AccountDb>* out) {
  auto impl = std::make_unique<Impl>();
  impl->store = std::move(store);
  impl->now = options.now ? options.now : [] { return static_cast<int64_t>(std::time(nullptr)); };
  Status s = impl->upgrade();
  if (!s.ok()) return s;
  out->reset(new AccountDb(std::move(impl)));
  return Status::Ok();
}

Status AccountDb::open(const std::filesystem::path& path, const AccountOptions& options,
                       std::unique_ptr<AccountDb>* out) {
  std::unique_ptr<AccountStore> store;
  Status s = open_sqlite_store(path.string(), options, &store);
  return s.ok() ? adopt(std::move(store), options, out) : s;
}

Status AccountDb::create_pg(std::string_view conninfo) { return create_pg_store(conninfo); }

Status AccountDb::open_pg(std::string_view conninfo, const AccountOptions& options,
                          std::unique_ptr<AccountDb>* out) {
  std::unique_ptr<AccountStore> store;
  Status s = open_pg_store(conninfo, options, &store);
  return s.ok() ? adopt(std::move(store), options, out) : s;
}

// The cheap tests come first, so a bad name, key or password costs no hash. The hash is made
// outside any transaction, so other writers do not wait for it; Impl::insert then tests the name
// again under the lock.
Status AccountDb::add(std::string_view name, const std::vector<std::string>& keys,
                      std::string_view password) {
  std::vector<std::string> folded;
  Status s = impl_->admit(name, keys, &folded);
  if (s.ok()) s = check_password(password, 1);
  if (!s.ok()) return s;
  std::string hash;
  s = hash_password(password, &hash);
  if (!s.ok()) return s;
  return impl_->insert(name, folded, hash);
}

// Stores a ready-made hash as it stands. The password behind it is unknown, so check_password has
// no part here, but names and keys meet the same rules as in add.
Status AccountDb::add_hashed(std::string_view name, const std::vector<std::string>& keys,
                             std::string_view hash) {
  if (!looks_like_hash(hash)) return Status::Invalid(in_quotes(name) + ": not a password hash");
  std::vector<std::string> folded;
  Status s = impl_->admit(name, keys, &folded);
  if (!s.ok()) return s;
  return impl_->insert(name, folded, hash);
}

// Adding a key already held and removing one not held are both accepted. An account with A and
// SYSOP, given B to add and A to remove, ends with B and SYSOP.
Status AccountDb::set_keys(std::string_view name, const std::vector<std::string>& add,
                           const std::vector<std::string>& remove,
                           std::vector<std::string>* keys, LastSysop guard) {
  std::vector<std::string> plus;
  std::vector<std::string> minus;
  Status s = normalise_keys(add, &plus);
  if (s.ok()) s = normalise_keys(remove, &minus);
  if (!s.ok()) return s;
  // Both lists are folded by now, so a key given in two spellings is caught too.
  for (const std::string& k : plus) {
    if (std::binary_search(minus.begin(), minus.end(), k)) {
      return Status::Invalid(in_quotes(k) + ": a key cannot be both added and removed");
    }
  }
  std::vector<std::string> held;
  s = impl_->store->write([&] {
    Status r = impl_->keys_of(name, &held);
    if (!r.ok()) return r;
    const bool had_sysop = holds_sysop(held);
    held.insert(held.end(), plus.begin(), plus.end());
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::erase_if(held, [&](const std::string& k) {
      return std::binary_search(minus.begin(), minus.end(), k);
    });
    // Asked only when this change is what takes SYSOP away. An account that did not hold it can be
    // changed even when no sysop is left.
    if (had_sysop && !holds_sysop(held) && guard == LastSysop::keep) {
      r = impl_->another_sysop(name, "taking SYSOP from " + in_quotes(name));
      if (!r.ok()) return r;
    }
    return impl_->store->set_keys(name, held);
  });
  // The caller sees the new list only after the commit, not one that was rolled back.
  if (s.ok() && keys) *keys = std::move(held);
  return s;
}

Status AccountDb::set_password(std::string_view name, std::string_view password) {
  Status s = check_password(password, 1);
  std::string existing;
  // Looks for the account before the slow hash. It may still be removed while the hash is made;
  // update_hash then answers NotFound.
  if (s.ok()) s = impl_->spelling(name, &existing);
  if (!s.ok()) return s;
  std::string hash;
  s = hash_password(password, &hash);
  if (!s.ok()) return s;
  return impl_->update_hash(name, hash);
}

Status AccountDb::set_hash(std::string_view name, std::string_view hash) {
  return impl_->update_hash(name, hash);
}

Status AccountDb::renew_hash(std::string_view name, std::string_view old_hash,
                             std::string_view new_hash, bool* renewed) {
  *renewed = false;
  if (!looks_like_hash(new_hash)) return Status::Invalid(in_quotes(name) + ": not a password hash");
  // Writes only where the stored hash is still old_hash, so a password changed since the caller
  // read it is not overwritten. When nothing matches, the status is Ok and *renewed stays false,
  // whether the hash changed or the account is gone.
  return impl_->store->set_hash(name, new_hash, old_hash, renewed);
}

Status AccountDb::set_preferences(std::string_view name, const PreferenceChange& change,
                                  Preferences* after) {
  Preferences stored;
  auto read = [&] {
    std::optional<Preferences> found;
    Status r = impl_->store->preferences(name, &found);
    if (!r.ok()) return r;
    if (!found) return no_account(name);
    stored = *found;
    return Status::Ok();
  };
  // An empty change only reads and takes no write lock. Otherwise the read and the write share one
  // transaction, so two programs changing different settings at once do not undo each other's
  // change.
  Status s = change.empty() ? read() : impl_->store->write([&] {
    Status r = read();
    if (!r.ok()) return r;
    stored = change.applied_to(stored);
    return impl_->store->set_preferences(name, stored);
  });
  if (s.ok() && after) *after = stored;
  return s;
}

Status AccountDb::list(std::vector<AccountInfo>* out) {
  // The store appends to its list and may fail halfway, so it fills a local one; *out is replaced
  // whole or not at all.
  std::vector<AccountInfo> all;
  Status s = impl_->store->list(&all);
  if (s.ok()) *out = std::move(all);
  return s;
}

Status AccountDb::rows(AccountRows* out) {
  AccountRows all;
  Status s = impl_->store->rows(&all);
  if (s.ok()) *out = std::move(all);
  return s;
}

Status AccountDb::find(std::string_view name, AccountInfo* out) {
  std::optional<AccountInfo> found;
  Status s = impl_->store->find(name, &found);
  if (!s.ok()) return s;
  if (!found) return no_account(name);
  *out = std::move(*found);
  return Status::Ok();
}

Status AccountDb::remove(std::string_view name, LastSysop guard) {
  return impl_->store->write([&] {
    std::vector<std::string> held;
    Status s = impl_->keys_of(name, &held);
    if (s.ok() && holds_sysop(held) && guard == LastSysop::keep) {
      s = impl_->another_sysop(name, "removing " + in_quotes(name));
    }
    if (s.ok()) s = impl_->store->remove(name);
    // The SSH keys are in a table with no foreign key in SQLite, so deleting the account does not
    // take them along. Both deletions are kept or rolled back together.
    return s.ok() ? impl_->store->drop_ssh_keys(name) : s;
  });
}

// All the keys are added or none: one that is already held rolls back those before it. The rows
// carry the stored spelling of the name, not the one typed. An empty list still checks that the
// account exists.
Status AccountDb::add_ssh_keys(std::string_view name, const std::vector<SshKey>& keys) {
  return impl_->store->write([&] {
    std::string account;
    Status s = impl_->spelling(name, &account);
    for (const SshKey& k : keys) {
      if (!s.ok()) break;
      s = impl_->store->add_ssh_key(account, k);
      if (s.code() == Status::Code::exists) {
        return Status::Exists(in_quotes(account) + " holds the key " + k.fingerprint +
                              " already");
      }
    }
    return s;
  });
}

Status AccountDb::add_ssh_key(std::string_view name, std::string_view line, SshKey* added) {
  SshKey key;
  Status s = parse_ssh_key(line, &key);
  if (s.ok()) s = add_ssh_keys(name, {key});
  if (s.ok() && added) *added = std::move(key);
  return s;
}

Status AccountDb::remove_ssh_key(std::string_view name, std::string_view fingerprint) {
  return impl_->store->write([&] {
    std::string account;
    // Looking up the account first tells the two NotFound answers apart: no such account, or an
    // account without this key.
    Status s = impl_->spelling(name, &account);
    bool removed = false;
    if (s.ok()) s = impl_->store->remove_ssh_key(name, fingerprint, &removed);
    if (s.ok() && !removed) {
      return Status::NotFound(in_quotes(account) + " holds no key " + in_quotes(fingerprint));
    }
    return s;
  });
}

Status AccountDb::ssh_keys(std::string_view name, std::vector<SshKey>* out) {
  std::string account;
  Status s = impl_->spelling(name, &account);
  std::vector<SshKey> keys;
  if (s.ok()) s = impl_->store->ssh_keys(name, &keys);
  if (s.ok()) *out = std::move(keys);
  return s;
}

Status AccountDb::holds_ssh_key(std::string_view name, std::string_view key, bool* held,
                                SshKey* which) {
  *held = false;
  std::string account;
  Status s = impl_->spelling(name, &account);
  std::optional<SshKey> found;
  // The prefix decides which column is searched: a key beginning with SHA256: is matched as a
  // fingerprint, anything else as the key's blob. An account without the key gives Ok with *held
  // false, and *which is left alone.
  if (s.ok()) s = impl_->store->find_ssh_key(name, key, key.starts_with("SHA256:"), &found);
  if (!s.ok() || !found) return s;
  *held = true;
  if (which) *which = std::move(*found);
  return Status::Ok();
}

Status AccountDb::name_free(std::string_view name) { return impl_->name_free(name); }

Status AccountDb::lookup(std::string_view name, LoginRecord* out) {
  std::optional<LoginRecord> found;
  Status s = impl_->store->login(name, &found);
  if (!s.ok()) return s;
  if (!found) {
    // A terminal that sends decomposed text still finds the composed name it signed up with.
    const std::string composed = composed_name(name);
    // The name is tried as typed first. An "e" followed by U+0301 composes to a single "é", which
    // differs and is looked up in turn; a name that composing leaves unchanged ends the recursion.
    if (composed != name) return lookup(composed, out);
    return no_account(name);
  }
  *out = std::move(*found);
  return Status::Ok();
}

Status AccountDb::record_login(std::string_view name) {
  bool changed = false;
  Status s = impl_->store->record_login(name, impl_->now(), &changed);
  if (!s.ok()) return s;
  return changed ? Status::Ok() : no_account(name);
}

// ---- The first sysop --------------------------------------------------------------------

namespace {

Status write_secret_file(const std::string& file, std::string_view password) {
  // O_EXCL makes an existing file an error, so a password written earlier is not overwritten.
  int fd = open_private(file.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Exists(file + ": exists already");
    return Status::IoError(file + ": cannot be made: " + std::generic_category().message(errno));
  }
  std::string text(password);
  text += '\n';
  std::size_t done = 0;
  int err = 0;
  // write() may take only part of the text, so the loop goes on from where it stopped, and it
  // tries again after a signal.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in for it. Without that, err would stay
      // 0 and a short file would pass as written.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  wipe(text);
  // Syncing before the close brings a late disk error to light while it can still be reported. The
  // first error is the one kept, and the file is closed in every case.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(file.c_str());
    return Status::IoError(file + ": cannot be written: " + std::generic_category().message(err));
  }
  return Status::Ok();
}

}  // namespace

namespace {

// The first sysop with a random password, written to pw_path alone (mode 0600).
Status add_first_sysop(AccountDb& db, const std::filesystem::path& pw_path) {
  Secret password = generate_password();
  if (password.size() == 0) return Status::IoError("cannot make a random password");
  // The account comes before the file, so a refused account leaves no password file behind. If the
  // file then fails, create_accounts_with_sysop removes the new database.
  Status s = db.add(kFirstSysop, {"SYSOP"}, password.view());
  if (!s.ok()) return s;
  return write_secret_file(pw_path.string(), password.view());
}

}  // namespace

Status create_accounts_with_sysop(const std::filesystem::path& dir) {
  const auto db_path = dir / std::string(kAccountsFile);
  const auto pw_path = dir / std::string(kSysopPasswordFile);
  std::error_code ec;
  if (std::filesystem::exists(pw_path, ec)) {
    return Status::Exists(pw_path.string() + ": exists already");
  }
  Status s = AccountDb::create(db_path);
  // Returning here, before undo can run, matters: when the database existed already, create fails
  // and the existing file must not be deleted.
  if (!s.ok()) return s;
  auto undo = [&](Status why) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path.string() + suffix, ignored);
    }
    return why;
  };
  std::unique_ptr<AccountDb> db;
  s = AccountDb::open(db_path, {}, &db);
  if (s.ok()) s = add_first_sysop(*db, pw_path);
  return s.ok() ? s : undo(s);
}

Status put_pg_accounts_with_sysop(pg_conn* conn, const std::filesystem::path& dir) {
  const auto pw_path = dir / std::string(kSysopPasswordFile);
  std::error_code ec;
  if (std::filesystem::exists(pw_path, ec)) {
    return Status::Exists(pw_path.string() + ": exists already");
  }
  Secret password = generate_password();
  if (password.size() == 0) return Status::IoError("cannot make a random password");
  AccountRows rows;
  // The rows go in directly, without AccountDb::add, so what it would work out has to be filled in
  // by hand: joined keys, hash, time and skeleton. The version recorded here must be the one the
  // skeleton was made with, or the next open makes all the skeletons again.
  rows.skeleton_version = name_skeleton_version();
  AccountRows::Account sysop;
  sysop.name = kFirstSysop;
  sysop.keys = join_keys({"SYSOP"});
  Status s = hash_password(password.view(), &sysop.hash);
  if (!s.ok()) return s;
  sysop.created = static_cast<int64_t>(std::time(nullptr));
  const Preferences defaults;
  sysop.charset = charset_word(defaults.charset);
  sysop.colour = colour_word(defaults.colour);
  sysop.paging = paging_word(defaults.paging);
  sysop.skeleton = name_skeleton(kFirstSysop);
  rows.accounts.push_back(std::move(sysop));
  s = put_pg_account_rows(conn, rows);
  return s.ok() ? write_secret_file(pw_path.string(), password.view()) : s;
}

}  // namespace qorzl::host
