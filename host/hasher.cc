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

// ---- Hasher -----------------------------------------------------------------------------

Hasher::Hasher(Post post, HashParams params)
    : post_(std::move(post)), params_(params), worker_([this] { run(); }) {}

Hasher::~Hasher() { shutdown(); }

void Hasher::hash(Secret password, std::function<void(Status, std::string)> done) {
  Job job;
  job.password = std::move(password);
  job.hashed = std::move(done);
  enqueue(std::move(job));
}

void Hasher::verify(std::string stored, Secret password,
                    std::function<void(Verification)> done) {
  Job job;
  job.verify = true;
  job.stored = std::move(stored);
  job.password = std::move(password);
  job.verified = std::move(done);
  enqueue(std::move(job));
}

void Hasher::enqueue(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // the job (and its password) dies here
    jobs_.push_back(std::move(job));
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
    if (job.verify) {
      Verification v = verify_password(job.stored, job.password.view(), params_);
      job.password = Secret();
      post_([done = std::move(job.verified), v = std::move(v)]() mutable {
        done(std::move(v));
      });
    } else {
      std::string hash;
      Status s = hash_password(job.password.view(), params_, &hash);
      job.password = Secret();
      post_([done = std::move(job.hashed), s = std::move(s), hash = std::move(hash)]() mutable {
        done(std::move(s), std::move(hash));
      });
    }
  }
}

}  // namespace qorzl::host
