// Password hashing with argon2id: the hash, its check and renewal, the sysop's first password,
// and the small pool of worker threads that does this slow work, and all of the running
// host's work on the account database, away from the host's loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "host/accounts.h"

namespace qorzl::host {

// A password in the clear: its bytes are wiped when it is destroyed or moved from.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  void wipe();
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Overwrites the string's bytes with zeros and empties it.
void wipe(std::string& s);

// The cost of a hash. Real accounts use interactive(); tests may make cheaper or older ones.
struct HashParams {
  unsigned long long opslimit = 0;
  std::size_t memlimit = 0;
  static HashParams interactive();
  bool operator==(const HashParams&) const = default;
};

// Hashes the password into an argon2id string ("$argon2id$..."); IoError when libsodium
// cannot (out of memory). Takes tenths of a second at the interactive limits.
Status hash_password(std::string_view password, const HashParams& params, std::string* hash);
Status hash_password(std::string_view password, std::string* hash);

// True when a stored hash was made with other parameters or another algorithm than params.
bool needs_rehash(std::string_view hash, const HashParams& params);

struct Verification {
  bool good = false;
  // When good and the stored hash was made with other parameters: a new hash of the same
  // password at the current ones, to store in its place. Empty otherwise.
  std::string renewed;
};

// Checks the password against a stored hash. An empty stored hash stands for an unknown
// account: the password is checked against a dummy hash, so the answer (never good) takes as
// long as for a real account. A malformed hash is never good.
Verification verify_password(std::string_view stored, std::string_view password,
                             const HashParams& params);
Verification verify_password(std::string_view stored, std::string_view password);

// The hash that unknown names are checked against: a random password's, at the interactive
// limits, made once per process on first use.
const std::string& dummy_hash();

// A random password that reads easily aloud and on paper: 20 characters from an alphabet
// without look-alikes (no 0/o, 1/l/i), in five groups of four joined by "-".
Secret generate_password();

// What a login job found. Not good for an unknown name, a wrong password, an account removed
// during the check or an account database that could not be read: all answered alike.
struct LoginResult {
  bool good = false;
  std::string name;               // when good: the account's own spelling
  std::vector<std::string> keys;  // when good: its keys
  Preferences preferences;        // when good: its terminal settings
  // A fault of the account database met on the way, for the console; "" when none. With a
  // good login it means the login (and a renewed hash) was not noted; the login stands.
  std::string problem;
  // The account could not be read, so nothing was checked: not the caller's failure.
  bool unavailable = false;
};

// What a sign-up job did.
struct SignUpResult {
  // Ok: the account is made. Exists: the name was taken since it was checked. Anything else
  // (Busy while another program writes the database, IoError, Invalid): nothing was written.
  Status status;
  std::string name;               // when made: as given
  std::vector<std::string> keys;  // when made: as stored (upper case, sorted, each once)
  Preferences preferences;        // when made: the defaults every new account starts with
  std::string problem;            // when made: the first login could not be noted; "" if it was
};

// Where a worker computes its hashes. Results are those of hash_password and verify_password.
class HashEngine {
 public:
  virtual ~HashEngine() = default;
  virtual Status hash(std::string_view password, const HashParams& params, std::string* hash) = 0;
  virtual Verification verify(std::string_view stored, std::string_view password,
                              const HashParams& params) = 0;
};

// The engine that hashes in the calling thread; shared, it keeps no state.
HashEngine& in_thread_engine();

class HashProcesses;

// Worker threads that hash and verify, logins first: every job but a sign-up waits in the
// first queue, sign-ups in the second, and a free worker takes the oldest job of the first
// before any sign-up. With more than one worker, sign-ups run on at most all but one, so a
// login never waits behind more than the hashes in progress. Results of jobs that run at once
// may be posted in either order; with one worker they are posted in the order the jobs run.
// Given an account database, the workers are the only threads that use it, one at a time
// (a worker holds it only while it reads or writes, never while it hashes), so a program
// writing the database beside the host delays them, never the loop. Each result is handed to
// post as a task (the host's loop runs it on its own thread), so post must be safe to call
// from the workers. Passwords are wiped once their job is done.
class Hasher {
 public:
  using Task = std::function<void()>;
  using Post = std::function<void(Task)>;

  // threads below 1 is taken as 1.
  explicit Hasher(Post post, HashParams params = HashParams::interactive(), int threads = 1);
  // Takes the account database; from here on only the workers touch it, and it is closed
  // when the Hasher is destroyed.
  Hasher(Post post, std::unique_ptr<AccountDb> accounts,
         HashParams params = HashParams::interactive(), int threads = 1);
  // With a process for each worker (one worker each), whose hashes they compute.
  Hasher(Post post, std::unique_ptr<AccountDb> accounts, HashParams params,
         std::unique_ptr<HashProcesses> processes);
  ~Hasher();  // shutdown()
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Queues a hash of the password; done(status, hash) is posted when it is made.
  void hash(Secret password, std::function<void(Status, std::string)> done);
  // Queues a check of the password against a stored hash ("" for an unknown name, see
  // verify_password); done(verification) is posted when it is made.
  void verify(std::string stored, Secret password, std::function<void(Verification)> done);

  // The account jobs. Without an account database each answers as if it could not be read.
  //
  // Looks the name up and checks the password against its hash, or against the dummy hash
  // when there is no such account or the database cannot be read, so that every failure
  // takes as long as a wrong password. When good, notes the login and stores a renewed hash
  // if one is due; when that cannot be written (busy: another program holds the write lock
  // past the busy timeout), the rest is skipped, named in problem, and the login is still
  // good. done(result) is posted.
  void login(std::string name, Secret password, std::function<void(LoginResult)> done);
  // The same for a public key instead of a password: whether the account holds the key
  // (its base64 blob). With note, a good answer notes the login as login() does; without,
  // it only says whether the key would do (an ssh client asks before it signs). No hash is
  // checked, so this is quick. done(result) is posted.
  void key_login(std::string name, std::string blob, bool note,
                 std::function<void(LoginResult)> done);
  // Whether an account may be made under name: Ok when it is free, Exists when a name equal
  // ignoring case or one that looks like it is taken (AccountDb::name_free), Invalid for a
  // name against the rules, or the database's error.
  void check_free(std::string name, std::function<void(Status)> done);
  // Hashes the password and adds the account with the keys (add_hashed: one insert, so
  // nothing is half made), then notes its first login. done(result) is posted. Waits behind
  // every other kind of job.
  void sign_up(std::string name, std::vector<std::string> keys, Secret password,
               std::function<void(SignUpResult)> done);
  // Stores the settings given for the account (set_preferences: one transaction, so all of
  // them or none) and posts done(status, the settings stored afterwards). NotFound when the
  // account was removed; Busy, naming the file, while another program holds the write lock
  // past the busy timeout: nothing is written, and the same job may be given again later.
  // On a failure done gets Preferences{}, which stand for nothing stored.
  void save_preferences(std::string name, PreferenceChange change,
                        std::function<void(Status, Preferences)> done);

  // Waits for the jobs in progress to post their results, drops the jobs still queued (their
  // done is never called) and joins the workers. Afterwards post is never called again, and
  // jobs given later are dropped. Safe to call more than once.
  void shutdown();

 private:
  using Work = std::function<Task(std::string_view password, HashEngine& engine)>;
  struct Job {
    Secret password;
    // Runs on a worker with the password and the worker's engine, and gives the result to post.
    Work work;
  };
  enum class Queue : std::uint8_t { first, sign_up };
  void enqueue(Queue queue, Secret password, Work work);
  bool may_take() const;  // under mu_: a job waits that a free worker may take now
  void run(HashEngine& engine);

  Post post_;
  // The workers', one at a time under db_mu_; may be null.
  std::unique_ptr<AccountDb> accounts_;
  std::mutex db_mu_;
  HashParams params_;
  int sign_up_workers_ = 1;  // at most this many sign-ups at once
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> first_;
  std::deque<Job> sign_ups_;
  int signing_up_ = 0;  // sign-ups taken and not yet posted
  bool stopping_ = false;
  std::unique_ptr<HashProcesses> processes_;  // may be null: hashed in the workers' threads
  std::vector<std::thread> workers_;  // last: they start once everything above is ready
};

}  // namespace qorzl::host
