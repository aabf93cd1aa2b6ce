// Password hashing with argon2id: the hash, its check and renewal, the sysop's first password,
// and the one worker thread that does this slow work, and all of the running host's work on
// the account database, away from the host's loop.
#pragma once

#include <condition_variable>
#include <cstddef>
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

// One worker thread that hashes and verifies, one job at a time in the order given. Given an
// account database, it is also the only thread that uses it: the jobs below read and write
// it there, so a program writing the database beside the host delays them, never the loop.
// Each result is handed to post as a task (the host's loop runs it on its own thread), so
// post must be safe to call from another thread. Passwords are wiped once their job is done.
class Hasher {
 public:
  using Task = std::function<void()>;
  using Post = std::function<void(Task)>;

  explicit Hasher(Post post, HashParams params = HashParams::interactive());
  // Takes the account database; from here on only the worker thread touches it, and it is
  // closed when the Hasher is destroyed.
  Hasher(Post post, std::unique_ptr<AccountDb> accounts,
         HashParams params = HashParams::interactive());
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
  // nothing is half made), then notes its first login. done(result) is posted.
  void sign_up(std::string name, std::vector<std::string> keys, Secret password,
               std::function<void(SignUpResult)> done);
  // Stores the settings given for the account (set_preferences: one transaction, so all of
  // them or none) and posts done(status, the settings stored afterwards). NotFound when the
  // account was removed; Busy, naming the file, while another program holds the write lock
  // past the busy timeout: nothing is written, and the same job may be given again later.
  // On a failure done gets Preferences{}, which stand for nothing stored.
  void save_preferences(std::string name, PreferenceChange change,
                        std::function<void(Status, Preferences)> done);

  // Waits for the job in progress to post its result, drops the jobs still queued (their
  // done is never called) and joins the thread. Afterwards post is never called again, and
  // jobs given later are dropped. Safe to call more than once.
  void shutdown();

 private:
  struct Job {
    Secret password;
    // Runs on the worker with the password and gives the result to post.
    std::function<Task(std::string_view password)> work;
  };
  void enqueue(Secret password, std::function<Task(std::string_view)> work);
  void run();

  Post post_;
  std::unique_ptr<AccountDb> accounts_;  // the worker's alone once it runs; may be null
  HashParams params_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;  // last: it starts once everything above is ready
};

}  // namespace qorzl::host
