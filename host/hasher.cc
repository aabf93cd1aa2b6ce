// Password hashing with argon2id and its worker thread (see hasher.h).
#include "host/hasher.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace qorzl::host {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// libsodium reads a stored hash up to its NUL; one longer than its buffer is no hash of ours.
bool as_hash_string(std::string_view stored, std::string* out) {
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  if (stored.find('\0') != std::string_view::npos) return false;
  out->assign(stored);
  return true;
}

}  // namespace

// ---- Secret -----------------------------------------------------------------------------

Secret::Secret(std::string_view text)
    : bytes_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
  std::memcpy(bytes_.get(), text.data(), text.size());
}

Secret::~Secret() { wipe(); }

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::wipe() {
  if (bytes_) sodium_memzero(bytes_.get(), size_ + 1);
  bytes_.reset();
  size_ = 0;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// ---- Hashes -----------------------------------------------------------------------------

HashParams HashParams::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

Status hash_password(std::string_view password, const HashParams& params, std::string* hash) {
  if (!sodium_ready()) return Status::IoError("password hashing: libsodium cannot start");
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str(out, password.data(), password.size(), params.opslimit,
                        params.memlimit) != 0) {
    return Status::IoError("password hashing: out of memory");
  }
  hash->assign(out);
  return Status::Ok();
}

Status hash_password(std::string_view password, std::string* hash) {
  return hash_password(password, HashParams::interactive(), hash);
}

bool needs_rehash(std::string_view hash, const HashParams& params) {
  std::string str;
  if (!sodium_ready() || !as_hash_string(hash, &str)) return true;
  // -1 is a string of another algorithm (argon2i): renew it as well.
  return crypto_pwhash_str_needs_rehash(str.c_str(), params.opslimit, params.memlimit) != 0;
}

Verification verify_password(std::string_view stored, std::string_view password,
                             const HashParams& params) {
  Verification v;
  if (!sodium_ready()) return v;
  if (stored.empty()) {
    // The same work as for a real account, and never good.
    (void)!crypto_pwhash_str_verify(dummy_hash().c_str(), password.data(), password.size());
    return v;
  }
  std::string str;
  if (!as_hash_string(stored, &str)) return v;
  v.good = crypto_pwhash_str_verify(str.c_str(), password.data(), password.size()) == 0;
  if (v.good && needs_rehash(str, params)) {
    std::string fresh;
    if (hash_password(password, params, &fresh).ok()) v.renewed = std::move(fresh);
  }
  return v;
}

Verification verify_password(std::string_view stored, std::string_view password) {
  return verify_password(stored, password, HashParams::interactive());
}

const std::string& dummy_hash() {
  static const std::string dummy = [] {
    std::string hash;
    Secret random = generate_password();
    if (!hash_password(random.view(), &hash).ok()) hash.clear();
    return hash;
  }();
  return dummy;
}

Secret generate_password() {
  static constexpr std::string_view kAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
  constexpr int kGroups = 5;
  constexpr int kGroupLength = 4;
  char buf[kGroups * (kGroupLength + 1)] = {};
  std::size_t n = 0;
  if (!sodium_ready()) return Secret();
  for (int g = 0; g < kGroups; ++g) {
    if (g > 0) buf[n++] = '-';
    for (int i = 0; i < kGroupLength; ++i) {
      buf[n++] = kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
    }
  }
  Secret out(std::string_view(buf, n));
  sodium_memzero(buf, sizeof buf);
  return out;
}

// ---- Account jobs ---------------------------------------------------------------------
// Each runs on the worker, with the database only it uses (null: none).

namespace {

Status no_database() { return Status::IoError("no account database"); }

LoginResult log_in(AccountDb* db, std::string_view name, std::string_view password,
                   const HashParams& params) {
  LoginResult out;
  LoginRecord rec;
  Status st = db ? db->lookup(name, &rec) : no_database();
  const bool found = st.ok();
  if (!found && st.code() != Status::Code::not_found) out.problem = st.message();
  // Unknown or unreadable: checked against the dummy hash, the same work as a wrong password.
  Verification v = verify_password(found ? rec.hash : std::string(), password, params);
  if (!found || !v.good) return out;

  Status noted = db->record_login(rec.name);
  if (noted.code() == Status::Code::not_found) return out;  // removed during the check
  out.good = true;
  out.name = rec.name;
  out.keys = std::move(rec.keys);
  out.preferences = rec.preferences;
  if (!noted.ok()) {
    // The renewal waits for the next login rather than hold up the jobs queued behind this.
    out.problem = noted.message() + "; the login of \"" + rec.name + "\" was not noted";
  } else if (!v.renewed.empty()) {
    bool renewed = false;
    Status r = db->renew_hash(rec.name, rec.hash, v.renewed, &renewed);
    if (!r.ok()) out.problem = r.message() + "; the hash of \"" + rec.name + "\" was not renewed";
  }
  return out;
}

LoginResult key_log_in(AccountDb* db, std::string_view name, std::string_view blob, bool note) {
  LoginResult out;
  LoginRecord rec;
  Status st = db ? db->lookup(name, &rec) : no_database();
  bool held = false;
  if (st.ok()) st = db->holds_ssh_key(rec.name, blob, &held);
  if (!st.ok()) {
    if (st.code() != Status::Code::not_found) out.problem = st.message();
    return out;
  }
  if (!held) return out;
  if (note) {
    Status noted = db->record_login(rec.name);
    if (noted.code() == Status::Code::not_found) return out;
    if (!noted.ok()) out.problem = noted.message() + "; the login of \"" + rec.name + "\" was not noted";
  }
  out.good = true;
  out.name = rec.name;
  out.keys = std::move(rec.keys);
  out.preferences = rec.preferences;
  return out;
}

Status name_free(AccountDb* db, std::string_view name) {
  Status st = check_name(name);
  if (!st.ok()) return st;
  return db ? db->name_free(name) : no_database();
}

SignUpResult make_account(AccountDb* db, std::string_view name,
                          const std::vector<std::string>& keys, std::string_view password,
                          const HashParams& params) {
  SignUpResult out;
  std::string hash;
  out.status = normalise_keys(keys, &out.keys);  // as add_hashed stores them
  if (out.status.ok()) out.status = hash_password(password, params, &hash);
  if (out.status.ok()) out.status = db ? db->add_hashed(name, out.keys, hash) : no_database();
  if (!out.status.ok()) {
    out.keys.clear();
    return out;
  }
  out.name = std::string(name);
  Status noted = db->record_login(name);
  if (!noted.ok()) out.problem = noted.message() + "; the first login was not noted";
  return out;
}

}  // namespace

// ---- Hasher -----------------------------------------------------------------------------

Hasher::Hasher(Post post, HashParams params) : Hasher(std::move(post), nullptr, params) {}

Hasher::Hasher(Post post, std::unique_ptr<AccountDb> accounts, HashParams params)
    : post_(std::move(post)),
      accounts_(std::move(accounts)),
      params_(params),
      worker_([this] { run(); }) {}

Hasher::~Hasher() { shutdown(); }

void Hasher::hash(Secret password, std::function<void(Status, std::string)> done) {
  enqueue(std::move(password), [this, done = std::move(done)](std::string_view pw) {
    std::string hash;
    Status s = hash_password(pw, params_, &hash);
    return Task([done, s = std::move(s), hash = std::move(hash)]() mutable {
      done(std::move(s), std::move(hash));
    });
  });
}

void Hasher::verify(std::string stored, Secret password,
                    std::function<void(Verification)> done) {
  enqueue(std::move(password),
          [this, stored = std::move(stored), done = std::move(done)](std::string_view pw) {
            Verification v = verify_password(stored, pw, params_);
            return Task([done, v = std::move(v)]() mutable { done(std::move(v)); });
          });
}

void Hasher::login(std::string name, Secret password, std::function<void(LoginResult)> done) {
  enqueue(std::move(password),
          [this, name = std::move(name), done = std::move(done)](std::string_view pw) {
            LoginResult r = log_in(accounts_.get(), name, pw, params_);
            return Task([done, r = std::move(r)]() mutable { done(std::move(r)); });
          });
}

void Hasher::key_login(std::string name, std::string blob, bool note,
                       std::function<void(LoginResult)> done) {
  enqueue(Secret(), [this, name = std::move(name), blob = std::move(blob), note,
                     done = std::move(done)](std::string_view) {
    LoginResult r = key_log_in(accounts_.get(), name, blob, note);
    return Task([done, r = std::move(r)]() mutable { done(std::move(r)); });
  });
}

void Hasher::check_free(std::string name, std::function<void(Status)> done) {
  enqueue(Secret(), [this, name = std::move(name), done = std::move(done)](std::string_view) {
    Status s = name_free(accounts_.get(), name);
    return Task([done, s = std::move(s)]() mutable { done(std::move(s)); });
  });
}

void Hasher::sign_up(std::string name, std::vector<std::string> keys, Secret password,
                     std::function<void(SignUpResult)> done) {
  enqueue(std::move(password), [this, name = std::move(name), keys = std::move(keys),
                                done = std::move(done)](std::string_view pw) {
    SignUpResult r = make_account(accounts_.get(), name, keys, pw, params_);
    return Task([done, r = std::move(r)]() mutable { done(std::move(r)); });
  });
}

void Hasher::save_preferences(std::string name, PreferenceChange change,
                              std::function<void(Status, Preferences)> done) {
  enqueue(Secret(), [this, name = std::move(name), change,
                     done = std::move(done)](std::string_view) {
    Preferences stored;  // set_preferences leaves it alone on a failure
    Status s = accounts_ ? accounts_->set_preferences(name, change, &stored) : no_database();
    return Task([done, s = std::move(s), stored]() mutable { done(std::move(s), stored); });
  });
}

void Hasher::enqueue(Secret password, std::function<Task(std::string_view)> work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // the job (and its password) dies here
    jobs_.push_back(Job{std::move(password), std::move(work)});
  }
  wake_.notify_one();
}

void Hasher::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void Hasher::run() {
  // The dummy hash costs one hash; make it before the first unknown name is checked, so that
  // check takes no longer than any other.
  dummy_hash();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Task result = job.work(job.password.view());
    job.password = Secret();
    post_(std::move(result));
  }
}

}  // namespace qorzl::host
