// Password hashing with argon2id and its worker thread (see hasher.h).
#include "host/hasher.h"

#include <sodium.h>

#include "host/hash_processes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qorzl::host {

namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library was already started and negative on failure, so both 0
  // and 1 count as ready. The static runs it once, even with several workers arriving together,
  // and keeps the answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// libsodium reads a stored hash up to its NUL; one longer than its buffer is no hash of ours.
bool as_hash_string(std::string_view stored, std::string* out) {
  // A string of exactly crypto_pwhash_STRBYTES characters would leave no room for the closing NUL,
  // hence >= and not >.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  if (stored.find('\0') != std::string_view::npos) return false;
  out->assign(stored);
  return true;
}

}  // namespace

// ---- Secret -----------------------------------------------------------------------------

Secret::Secret(std::string_view text)
    : bytes_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
  // The buffer is one byte longer than the text and make_unique zeroes it, so the copy ends in a
  // NUL that size_ does not count.
  std::memcpy(bytes_.get(), text.data(), text.size());
}

Secret::~Secret() { wipe(); }

// The buffer itself changes hands, so the move leaves no second copy of the password. Setting the
// source's size to 0 keeps its view() empty instead of a null pointer with a length.
Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this test a move onto itself would wipe the password it is meant to keep.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::wipe() {
  // The zeroing must come before reset() frees the bytes, and sodium_memzero is used because a
  // compiler may drop a plain memset of memory about to be freed. A default or moved-from Secret
  // has no buffer to wipe.
  if (bytes_) sodium_memzero(bytes_.get(), size_ + 1);
  bytes_.reset();
  size_ = 0;
}

void wipe(std::string& s) {
  // clear() sets the length to 0 but need not touch the bytes, so they are overwritten first,
  // while size() still tells how many there are.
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
  // The salt and both limits are written into the string beside the hash. Two hashes of one
  // password therefore differ, and a later check needs nothing but the string. On failure *hash
  // keeps what it held.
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
  // A string that cannot be read as a hash counts as due for renewal, so true does not imply that
  // the string could ever verify.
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
  // libsodium wants a NUL-terminated string, which a string_view does not promise, so the check
  // works on a copy.
  std::string str;
  if (!as_hash_string(stored, &str)) return v;
  // The check takes its cost from the stored string, not from params; an account hashed at older
  // limits still verifies, and params matter just for the renewal below.
  v.good = crypto_pwhash_str_verify(str.c_str(), password.data(), password.size()) == 0;
  // Renewal needs the clear password, which is at hand and proven right only here. It costs a
  // second full hash, so the first login after a change of limits takes longer.
  if (v.good && needs_rehash(str, params)) {
    std::string fresh;
    // If the new hash cannot be made, renewed stays empty and the login remains good on the old
    // one.
    if (hash_password(password, params, &fresh).ok()) v.renewed = std::move(fresh);
  }
  return v;
}

Verification verify_password(std::string_view stored, std::string_view password) {
  return verify_password(stored, password, HashParams::interactive());
}

const std::string& dummy_hash() {
  // The first caller makes the hash while others that arrive meanwhile wait for it. The random
  // password is wiped when the lambda returns, so nothing keeps it.
  static const std::string dummy = [] {
    std::string hash;
    Secret random = generate_password();
    if (!hash_password(random.view(), &hash).ok()) hash.clear();
    return hash;
  }();
  return dummy;
}

Secret generate_password() {
  // 8 digits and 23 letters make 31 symbols; 20 of them drawn independently give about 99 bits.
  static constexpr std::string_view kAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
  constexpr int kGroups = 5;
  constexpr int kGroupLength = 4;
  // Room for 5 * (4 + 1) = 25 characters; 20 symbols and 4 dashes fill 24, so n ends at 24.
  char buf[kGroups * (kGroupLength + 1)] = {};
  std::size_t n = 0;
  if (!sodium_ready()) return Secret();
  for (int g = 0; g < kGroups; ++g) {
    if (g > 0) buf[n++] = '-';
    for (int i = 0; i < kGroupLength; ++i) {
      // randombytes_uniform picks each symbol equally often. A random byte taken modulo 31 would
      // not: 256 = 8 * 31 + 8, so the first 8 symbols would come up more often.
      buf[n++] = kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
    }
  }
  Secret out(std::string_view(buf, n));
  // The Secret holds its own copy by now, so the one on the stack is erased before the function
  // returns.
  sodium_memzero(buf, sizeof buf);
  return out;
}

namespace {

class InThread final : public HashEngine {
 public:
  Status hash(std::string_view password, const HashParams& params, std::string* out) override {
    return hash_password(password, params, out);
  }
  Verification verify(std::string_view stored, std::string_view password,
                      const HashParams& params) override {
    return verify_password(stored, password, params);
  }
};

}  // namespace

HashEngine& in_thread_engine() {
  static InThread engine;
  return engine;
}

// ---- Account jobs ---------------------------------------------------------------------
// Each runs on a worker, with the database (null: none) held under db only while it is read
// or written: the hashes of other workers go on meanwhile.

namespace {

Status no_database() { return Status::IoError("no account database"); }

using Turn = std::lock_guard<std::mutex>;

// A login's lookup that failed as the database's connection was found lost (its server
// restarted since the last call) is made once more, on the fresh connection the account store
// makes, rather than tell the caller his login is incorrect.
Status lookup(AccountDb& db, std::string_view name, LoginRecord* rec) {
  Status st = db.lookup(name, rec);
  // Just io_error earns the second try; not_found is a real answer and goes straight back. A
  // second failure is final.
  if (st.code() == Status::Code::io_error) st = db.lookup(name, rec);
  return st;
}

// Runs in three steps: read the record under mu, check the password with mu released, then take mu
// again to write. The record may be out of date by the third step, which is why record_login's
// answer is looked at again.
LoginResult log_in(std::mutex& mu, AccountDb* db, std::string_view name,
                   std::string_view password, const HashParams& params, HashEngine& engine) {
  LoginResult out;
  LoginRecord rec;
  // Stands when db is null, so a missing database takes the same path as an unreadable one:
  // unavailable is set and the password is still checked.
  Status st = no_database();
  if (db) {
    Turn turn(mu);
    st = lookup(*db, name, &rec);
  }
  const bool found = st.ok();
  if (!found && st.code() != Status::Code::not_found) {
    out.problem = st.message();
    out.unavailable = true;
  }
  // Unknown or unreadable: checked against the dummy hash, the same work as a wrong password.
  Verification v = engine.verify(found ? rec.hash : std::string(), password, params);
  // Past this line the lookup succeeded, so db is not null and may be used below without a test.
  if (!found || !v.good) return out;

  Turn turn(mu);
  Status noted = db->record_login(rec.name);
  if (noted.code() == Status::Code::not_found) return out;  // removed during the check
  out.good = true;
  out.name = rec.name;
  // Just the keys are moved out; rec.name and rec.hash are still needed for the messages and the
  // renewal.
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

LoginResult key_log_in(std::mutex& mu, AccountDb* db, std::string_view name,
                       std::string_view blob, bool note) {
  LoginResult out;
  LoginRecord rec;
  // Held to the end, unlike in log_in: no slow hash is computed here, so lookup, key check and
  // note can form one turn.
  Turn turn(mu);
  Status st = db ? lookup(*db, name, &rec) : no_database();
  bool held = false;
  // Sharing st lets the one test below handle a failed lookup and a failed key check alike.
  if (st.ok()) st = db->holds_ssh_key(rec.name, blob, &held);
  if (!st.ok()) {
    if (st.code() != Status::Code::not_found) {
      out.problem = st.message();
      out.unavailable = true;
    }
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

Status name_free(std::mutex& mu, AccountDb* db, std::string_view name) {
  // The rules come first, so a bad name gets its own error without waiting for the database, or
  // even having one.
  Status st = check_name(name);
  if (!st.ok()) return st;
  if (!db) return no_database();
  Turn turn(mu);
  return db->name_free(name);
}

SignUpResult make_account(std::mutex& mu, AccountDb* db, std::string_view name,
                          const std::vector<std::string>& keys, std::string_view password,
                          const HashParams& params, HashEngine& engine) {
  SignUpResult out;
  std::string hash;
  // Done before the hash, so keys that are refused cost no slow work.
  out.status = normalise_keys(keys, &out.keys);  // as add_hashed stores them
  if (out.status.ok()) out.status = engine.hash(password, params, &hash);
  if (out.status.ok() && !db) out.status = no_database();
  if (!out.status.ok()) {
    out.keys.clear();
    return out;
  }
  Turn turn(mu);
  out.status = db->add_hashed(name, out.keys, hash);
  if (!out.status.ok()) {
    out.keys.clear();
    return out;
  }
  out.name = std::string(name);
  // The account exists from here on. A failure to note the login goes into problem and leaves
  // status Ok, so the caller does not take the sign-up for failed.
  Status noted = db->record_login(name);
  if (!noted.ok()) out.problem = noted.message() + "; the first login was not noted";
  return out;
}

}  // namespace

// ---- Hasher -----------------------------------------------------------------------------

Hasher::Hasher(Post post, HashParams params, int threads)
    : Hasher(std::move(post), nullptr, params, threads) {}

// With 4 threads at most 3 run sign-ups; with 1, or a value below it, the limit is 1, as 0 would
// leave sign-ups waiting for good.
Hasher::Hasher(Post post, std::unique_ptr<AccountDb> accounts, HashParams params, int threads)
    : post_(std::move(post)),
      accounts_(std::move(accounts)),
      params_(params),
      sign_up_workers_(threads > 1 ? threads - 1 : 1) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    workers_.emplace_back([this] { run(in_thread_engine()); });
  }
}

// processes must not be null. Its size is read before it is moved from because sign_up_workers_ is
// declared ahead of processes_; members are initialised in declaration order, so swapping them
// would read a null pointer.
Hasher::Hasher(Post post, std::unique_ptr<AccountDb> accounts, HashParams params,
               std::unique_ptr<HashProcesses> processes)
    : post_(std::move(post)),
      accounts_(std::move(accounts)),
      params_(params),
      sign_up_workers_(processes->size() > 1 ? processes->size() - 1 : 1),
      processes_(std::move(processes)) {
  for (int i = 0; i < processes_->size(); ++i) {
    workers_.emplace_back([this, i] { run(processes_->engine(i)); });
  }
}

Hasher::~Hasher() { shutdown(); }

// The other jobs follow this pattern: the outer lambda runs on a worker and returns a Task holding
// the result, and done is called when that Task runs, wherever post_ sends it.
void Hasher::hash(Secret password, std::function<void(Status, std::string)> done) {
  enqueue(Queue::first, std::move(password),
          [this, done = std::move(done)](std::string_view pw, HashEngine& engine) {
    std::string hash;
    Status s = engine.hash(pw, params_, &hash);
    return Task([done, s = std::move(s), hash = std::move(hash)]() mutable {
      done(std::move(s), std::move(hash));
    });
  });
}

void Hasher::verify(std::string stored, Secret password,
                    std::function<void(Verification)> done) {
  enqueue(Queue::first, std::move(password),
          [this, stored = std::move(stored), done = std::move(done)](std::string_view pw,
                                                                      HashEngine& engine) {
            Verification v = engine.verify(stored, pw, params_);
            return Task([done, v = std::move(v)]() mutable { done(std::move(v)); });
          });
}

void Hasher::login(std::string name, Secret password, std::function<void(LoginResult)> done) {
  enqueue(Queue::first, std::move(password),
          [this, name = std::move(name), done = std::move(done)](std::string_view pw,
                                                                  HashEngine& engine) {
            LoginResult r = log_in(db_mu_, accounts_.get(), name, pw, params_, engine);
            return Task([done, r = std::move(r)]() mutable { done(std::move(r)); });
          });
}

void Hasher::key_login(std::string name, std::string blob, bool note,
                       std::function<void(LoginResult)> done) {
  // There is no password to check, so the job carries an empty Secret and ignores the engine.
  enqueue(Queue::first, Secret(), [this, name = std::move(name), blob = std::move(blob), note,
                                   done = std::move(done)](std::string_view, HashEngine&) {
    LoginResult r = key_log_in(db_mu_, accounts_.get(), name, blob, note);
    return Task([done, r = std::move(r)]() mutable { done(std::move(r)); });
  });
}

void Hasher::check_free(std::string name, std::function<void(Status)> done) {
  enqueue(Queue::first, Secret(),
          [this, name = std::move(name), done = std::move(done)](std::string_view, HashEngine&) {
            Status s = name_free(db_mu_, accounts_.get(), name);
            return Task([done, s = std::move(s)]() mutable { done(std::move(s)); });
          });
}

void Hasher::sign_up(std::string name, std::vector<std::string> keys, Secret password,
                     std::function<void(SignUpResult)> done) {
  enqueue(Queue::sign_up, std::move(password),
          [this, name = std::move(name), keys = std::move(keys),
           done = std::move(done)](std::string_view pw, HashEngine& engine) {
            SignUpResult r = make_account(db_mu_, accounts_.get(), name, keys, pw, params_, engine);
            return Task([done, r = std::move(r)]() mutable { done(std::move(r)); });
          });
}

void Hasher::save_preferences(std::string name, PreferenceChange change,
                              std::function<void(Status, Preferences)> done) {
  enqueue(Queue::first, Secret(), [this, name = std::move(name), change,
                                   done = std::move(done)](std::string_view, HashEngine&) {
    Preferences stored;  // set_preferences leaves it alone on a failure
    Status s = no_database();
    if (accounts_) {
      // The lock ends with this block, before the result is packed and posted.
      Turn turn(db_mu_);
      s = accounts_->set_preferences(name, change, &stored);
    }
    return Task([done, s = std::move(s), stored]() mutable { done(std::move(s), stored); });
  });
}

void Hasher::enqueue(Queue queue, Secret password, Work work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // the job (and its password) dies here
    (queue == Queue::first ? first_ : sign_ups_)
        .push_back(Job{std::move(password), std::move(work)});
  }
  // Notified after mu_ is released, so the woken worker does not run straight into a held lock.
  wake_.notify_one();
}

bool Hasher::may_take() const {
  // With 4 workers and a limit of 3, a fourth sign-up waits even while a worker is idle; that
  // worker is kept for the first queue.
  return !first_.empty() || (!sign_ups_.empty() && signing_up_ < sign_up_workers_);
}

void Hasher::shutdown() {
  std::deque<Job> dropped_first;
  std::deque<Job> dropped_sign_ups;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Swapped into locals declared outside the lock, the dropped jobs are destroyed, and their
    // passwords wiped, when the function returns: after mu_ is released and the workers are
    // joined.
    dropped_first.swap(first_);
    dropped_sign_ups.swap(sign_ups_);
  }
  wake_.notify_all();
  for (std::thread& w : workers_) {
    // A second call, such as the destructor's after an explicit shutdown(), finds the threads
    // already joined and skips them.
    if (w.joinable()) w.join();
  }
}

void Hasher::run(HashEngine& engine) {
  // The dummy hash costs one hash; make it before the first unknown name is checked, so that
  // check takes no longer than any other. A process of the worker's makes its own.
  if (!processes_) dummy_hash();
  for (;;) {
    Job job;
    bool sign_up = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || may_take(); });
      if (stopping_) return;
      // The wait ended with may_take() true, so an empty first_ means that a sign-up is waiting
      // and the limit allows it.
      sign_up = first_.empty();
      std::deque<Job>& from = sign_up ? sign_ups_ : first_;
      job = std::move(from.front());
      from.pop_front();
      // Counted under the same lock that took the job, so another worker cannot read the old count
      // and exceed the limit.
      if (sign_up) ++signing_up_;
    }
    Task result = job.work(job.password.view(), engine);
    // Wipes the password as soon as the work is done, before the result is handed on, rather than
    // when job goes out of scope.
    job.password = Secret();
    post_(std::move(result));
    if (sign_up) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Lowered after the post, so a sign-up holds its place until its result has been handed
        // over.
        --signing_up_;
      }
      wake_.notify_one();  // a sign-up that waited for a worker may go now
    }
  }
}

}  // namespace qorzl::host
