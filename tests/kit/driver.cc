// The scenario driver (see driver.h).
#include "tests/kit/driver.h"

#include <stdlib.h>

#include <cstring>

#include "btv/btv.h"
#include "frame/routines.h"
#include "tools/init.h"

namespace qorzl::test {

// Drives a real host from test code. Directory makes a temporary folder, initialises it and starts
// a host on it. Person forwards each action to that host under its user number. What the host
// prints comes back through a callback into the Person's buffers, which the take calls empty. The
// fixture functions bypass the dialogue and write or read whole records through the host's keyed
// files, so they need a started host.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.msgno;
  for (const std::string& v : s.values) *os << ", \"" << v << "\"";
  *os << "}";
}

std::vector<int> numbers(const std::vector<Shown>& shown) {
  std::vector<int> v;
  for (const Shown& s : shown) v.push_back(s.msgno);
  return v;
}

// ---- Person -----------------------------------------------------------------------------

Person::Person(Directory* dir, int unum, std::string name)
    : dir_(dir), unum_(unum), name_(std::move(name)) {}

Person& Person::enter() {
  dir_->host().enter(unum_);
  return *this;
}

Person& Person::type(std::string_view line) {
  dir_->host().line(unum_, line);
  return *this;
}

// The names cross over here: queue() calls the host's type(), while type() calls the host's
// line().
Person& Person::queue(std::string_view line) {
  dir_->host().type(unum_, line);
  return *this;
}

Person& Person::step() {
  dir_->host().deliver(unum_);
  return *this;
}

Person& Person::drain() {
  // Anything posted while an item is being handled is delivered too, so the loop ends only once
  // deliver() reports false.
  while (dir_->host().deliver(unum_)) {
  }
  return *this;
}

Person& Person::hang_up() {
  dir_->host().hang_up(unum_);
  return *this;
}

std::vector<Shown> Person::take() {
  std::vector<Shown> out;
  // Swapping with an empty vector returns the messages and resets the buffer in one step, so a
  // second take() with no printing between gives an empty vector.
  out.swap(shown_);
  return out;
}

std::string Person::take_text() {
  std::string out;
  out.swap(text_);
  return out;
}

// The const queries use host_ directly because Directory::host() is a non-const member.
int16_t Person::substate() const { return dir_->host_->substate(unum_); }
vdanfo& Person::area() { return *static_cast<vdanfo*>(dir_->host().work_area(unum_)); }
bool Person::in_module() const { return dir_->host_->in_module(unum_); }
int Person::queued() const { return dir_->host_->queued(unum_); }
bool Person::line_queued() const { return dir_->host_->line_queued(unum_); }
int Person::defaults() const { return dir_->host_->defaults(unum_); }

// ---- Directory --------------------------------------------------------------------------

Directory::Directory(DirectoryOptions options) : options_(std::move(options)) {
  // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/qorzl-test-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) throw std::runtime_error("cannot make a temporary folder");
  dir_ = made;
  tools::InitOptions init;
  init.display_name = options_.display_name;
  init.message_source = options_.message_source;
  init.accounts = false;  // users are added in-process
  init.database = options_.database;
  Status s = tools::init_directory(dir_, init);
  if (!s.ok()) throw std::runtime_error("init: " + s.message());
  start();
}

Directory::~Directory() {
  stop();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Directory::start() {
  host::Options opts;
  opts.dir = dir_;
  opts.files = options_.files;
  opts.database = options_.database;
  // The callback holds this, so the host must be stopped before the Directory goes. Lines
  // accumulate across restart(), which leaves console_ alone.
  opts.console = [this](std::string_view line) { console_.emplace_back(line); };
  Status s = host::Host::start(opts, &_INIT__QORZL, &host_);
  if (!s.ok()) throw std::runtime_error("host start: " + s.message());
}

void Directory::stop() {
  // A null host_ makes a repeated stop harmless, as when a test calls stop() and the destructor
  // follows.
  if (host_) {
    host_->stop();
    host_.reset();
  }
}

void Directory::restart() {
  // The host stops before people_ is cleared because its callbacks point at those Person objects.
  // Person references obtained earlier dangle after this.
  stop();
  // Users of the old host are gone with it; the people keep their names for new accounts.
  people_.clear();
  start();
}

Person& Directory::user(const std::string& name, std::vector<std::string> keys) {
  auto p = std::unique_ptr<Person>(new Person(this, -1, name));
  // The callback keeps this raw pointer; moving the unique_ptr into people_ doesn't move the
  // Person itself.
  Person* raw = p.get();
  raw->unum_ = host_->add_user({name, std::move(keys)}, [raw](const host::Printed& pr) {
    raw->shown_.push_back({pr.msgno, pr.values});
    raw->text_ += pr.text;
  });
  people_.push_back(std::move(p));
  return *raw;
}

int Directory::run() {
  int n = 0;
  while (host_->deliver_next()) ++n;
  return n;
}

bool Directory::cycle() { return host_->deliver_next(); }

namespace {

template <class Rec>
void put(host::Host& h, const char* file, const Rec& rec) {
  btv::KeyedFile* f = h.keyed(file);
  if (!f) throw std::runtime_error(std::string(file) + " is not open");
  Status s = f->begin();
  // Each step runs only if the previous one succeeded, so s keeps the first failure and a failed
  // insert is never committed.
  if (s.ok() && !f->insert(&rec)) s = f->last_error();
  if (s.ok()) s = f->commit();
  if (!s.ok()) throw std::runtime_error(s.message());
}

template <class Rec>
std::vector<Rec> all(host::Host& h, const char* file) {
  std::vector<Rec> v;
  btv::KeyedFile* f = h.keyed(file);
  // A file that isn't open reads as empty here, whereas put() throws.
  if (!f) return v;
  f->scan(0, [&](int32_t, const char* rec) {
    Rec r;
    // Copies raw bytes, so Rec must match the file's record layout.
    std::memcpy(&r, rec, sizeof r);
    v.push_back(r);
  });
  return v;
}

void text(char* dst, const std::string& s, std::size_t size) {
  std::memset(dst, 0, size);
  // Leaves the last byte zero: with size 31, a 35-byte string is cut to its first 30 bytes.
  std::strncpy(dst, s.c_str(), size - 1);
}

}  // namespace

void Directory::put_category(const std::string& name, const std::string& see,
                             const std::string& use, const std::string& mod,
                             const std::string& modnam, int allowad) {
  catnfo c{};
  text(c.catnam, name, sizeof c.catnam);
  text(c.key2see, see, sizeof c.key2see);
  text(c.key2use, use, sizeof c.key2use);
  text(c.key2mod, mod, sizeof c.key2mod);
  text(c.modnam, modnam, sizeof c.modnam);
  c.allowad = static_cast<int16_t>(allowad);
  put(*host_, kCategoryFile.name, c);
}

void Directory::put_entry(const std::string& cat, const std::string& title,
                          const std::string& phone, const std::string& note) {
  recnfo r{};
  text(r.recnam, cat, sizeof r.recnam);
  text(r.title, title, sizeof r.title);
  text(r.phone, phone, sizeof r.phone);
  text(r.notemsg, note, sizeof r.notemsg);
  // The key is built from the fields after text() has cut them, so it agrees with what the record
  // stores.
  mkdupkey(r.dupkey, r.recnam, r.title);
  put(*host_, kEntryFile.name, r);
}

void Directory::put_lines(const std::string& cat, const std::string& title,
                          const std::string& l1, const std::string& l2, const std::string& l3,
                          const std::string& l4) {
  addnfo a{};
  // The category and title reach this record only through the key, so they are cut to 30 bytes in
  // scratch buffers first.
  char c[31], t[31];
  text(c, cat, sizeof c);
  text(t, title, sizeof t);
  mkdupkey(a.dupkey, c, t);
  text(a.infol1, l1, sizeof a.infol1);
  text(a.infol2, l2, sizeof a.infol2);
  text(a.infol3, l3, sizeof a.infol3);
  text(a.infol4, l4, sizeof a.infol4);
  put(*host_, kAddFile.name, a);
}

std::vector<catnfo> Directory::categories() { return all<catnfo>(*host_, kCategoryFile.name); }
std::vector<recnfo> Directory::entries() { return all<recnfo>(*host_, kEntryFile.name); }
std::vector<addnfo> Directory::lines() { return all<addnfo>(*host_, kAddFile.name); }

}  // namespace qorzl::test
