// The host services the module calls (frame/host.h), acting on the host and user of the call
// in progress.
#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <string>

#include "frame/records.h"
#include "host/state.h"
#include "host/text.h"

namespace qorzl {

// Carries out the module's calls on the host that g_host points at and, for most user matters, on
// its current user. The module first selects a message file with setmbk or a record file with
// setbtv, and later calls act on that selection; one earlier selection is remembered for rstmbk
// and rstbtv. Printed messages gather in the user's pending list until outprf releases them. The
// host owns every open handle until clsmsg or clsbtv, and a failed open leaves its reason in
// start_errors.
user* usrptr = nullptr;
int usrnum = -1;
void* vdaptr = nullptr;
int status = 0;
int margc = 0;
char** margv = nullptr;
char* input = nullptr;

namespace {

// Dereferences g_host untested, so a service may run only while a host is set.
host::Host::Impl& H() { return *host::g_host; }

// The text fields of a data file the module opens, which every record read must keep within
// their sizes; none for a file of another name.
std::vector<btv::TextSpec> texts_of(std::string_view filnam) {
  std::vector<btv::TextSpec> v;
  for (const filedef& d : kDataFiles) {
    if (filnam != d.name) continue;
    for (const textdef& t : d.texts) v.push_back({t.name, t.offset, t.size});
  }
  return v;
}

}  // namespace

// ---- Registration and console ----------------------------------------------------------

int register_module(module* mod) {
  H().mod = mod;
  H().trace("register_module");
  return 1;
}

// Gives "" both when the file cannot be read, which is also noted in start_errors, and when no
// line starts with "Name:". The first such line wins.
const char* gmdnam(const char* mdfnam) {
  static std::string name;  // lives until the next call, as the contract says
  name.clear();
  H().trace(std::string("gmdnam(") + mdfnam + ")");
  std::ifstream in(H().options.dir / mdfnam);
  if (!in) {
    H().start_errors.push_back(std::string(mdfnam) + ": cannot be read");
    return name.c_str();
  }
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the CR of a CRLF line end, which would otherwise become part of the name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    constexpr std::string_view kKey = "Name:";
    if (line.rfind(kKey, 0) == 0) {
      std::string v = line.substr(kKey.size());
      std::size_t b = v.find_first_not_of(" \t");
      name = b == std::string::npos ? "" : v.substr(b);
      break;
    }
  }
  return name.c_str();
}

void dclvda(int nbytes) {
  H().vda_size = nbytes;
  H().trace("dclvda(" + std::to_string(nbytes) + ")");
}

void shocst(const char* summary, const char* detail) {
  std::string line = summary ? summary : "";
  if (detail && *detail) line += std::string(" ") + detail;
  H().trace(std::string("shocst(") + (summary ? summary : "") + "," + (detail ? detail : "") + ")");
  H().console(line);
}

// ---- The typed line -------------------------------------------------------------------

void rstrin() {
  host::User* u = H().current;
  if (!u) return;
  // Copies the whole line over the buffer that was split into words, which puts back the
  // separators the NULs replaced. The extra byte is the closing NUL; inbuf must have room for it.
  std::memcpy(u->inbuf.data(), u->line.c_str(), u->line.size() + 1);
  input = u->inbuf.data();
}

// ---- Messages and output ---------------------------------------------------------------

msgfile* opnmsg(const char* name) {
  H().trace(std::string("opnmsg(") + name + ")");
  std::filesystem::path mcv = H().options.dir / name;
  std::filesystem::path src = mcv;
  src.replace_extension(".msg");
  auto mf = std::make_unique<msgfile>();
  mf->name = name;
  // The source beside the compiled file is looked at first, and load runs only if that step
  // succeeded, so one message at most is recorded.
  Status s = host::Catalog::compile_if_newer(src, mcv);
  if (s.ok()) s = host::Catalog::load(mcv, &mf->catalog);
  if (!s.ok()) {
    H().start_errors.push_back(s.message());
    return nullptr;
  }
  // The list holds pointers, so a handle given to the module stays valid when the list grows.
  H().msgfiles.push_back(std::move(mf));
  return H().msgfiles.back().get();
}

void clsmsg(msgfile* mf) {
  H().trace(std::string("clsmsg(") + (mf ? mf->name : "null") + ")");
  auto& v = H().msgfiles;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->get() == mf) {
      // Both selections are cleared before the erase frees the file, or a later print or rstmbk
      // would use a dead pointer. A handle not in the list closes nothing.
      if (H().cur_msg == mf) H().cur_msg = nullptr;
      if (H().prev_msg == mf) H().prev_msg = nullptr;
      v.erase(it);
      return;
    }
  }
}

void setmbk(msgfile* mf) {
  // Tested here as well as in trace, so the string is built only while calls are recorded.
  if (H().calls) H().trace(std::string("setmbk(") + (mf ? mf->name : "null") + ")");
  // One level deep: after a, b, c are set in turn, rstmbk returns to b and a is forgotten. A
  // second rstmbk stays on b.
  H().prev_msg = H().cur_msg;
  H().cur_msg = mf;
}

void rstmbk() { H().cur_msg = H().prev_msg; }

void outprf(int unum) {
  // Releases what is pending now; a message printed afterwards waits for the next outprf.
  if (host::User* u = H().find(unum)) u->ready = u->pending.size();
}

namespace detail {

void prfmsg_values(int msgno, const msgvalue* values, int count) {
  host::User* u = H().current;
  if (!u) return;
  host::Printed p;
  p.msgno = msgno;
  for (int i = 0; i < count; ++i) {
    const msgvalue& v = values[i];
    // The raw values are kept beside the rendered text, numbers as decimal strings and a null text
    // as "".
    p.values.push_back(v.kind == 's' ? std::string(v.text ? v.text : "") : std::to_string(v.num));
  }
  // With no message file selected the entry is still queued, with its number and values but
  // without rendered text.
  if (const msgfile* mf = H().cur_msg) {
    p.text = mf->catalog.render(msgno, std::span<const msgvalue>(values, count), u->colour);
  }
  u->pending.push_back(std::move(p));
}

}  // namespace detail

// ---- Keys -------------------------------------------------------------------------------

int hasmkey(int msgno) {
  const msgfile* mf = H().cur_msg;
  if (!mf) return 0;
  // The message's text is itself the name of the key, so the message file decides which key is
  // asked for.
  std::string key(mf->catalog.setting(msgno));
  return haskey(key.c_str());
}

// Key names are stored with their ASCII letters upper case, by the account rules and by the
// module's makupr alike, and compared by the text fold: every name a category can hold
// matches the account's name for it, whatever its letter case beyond ASCII.
int haskey(const char* keynam) {
  const host::User* u = H().current;
  if (!u) return 0;
  auto holds = [u](std::string_view k) {
    for (const std::string& mine : u->account.keys) {
      if (host::text::same(mine, k)) return true;
    }
    return false;
  };
  // Tested before the name, so a holder of SYSOP passes even for a null or empty key, which anyone
  // else is refused.
  if (holds("SYSOP")) return 1;
  std::string_view k = keynam ? std::string_view(keynam) : std::string_view();
  return !k.empty() && holds(k) ? 1 : 0;
}

// ---- Status events ----------------------------------------------------------------------

int btuinj(int unum, int code) {
  host::User* u = H().find(unum);
  if (!u) return 0;
  // Joins the same queue as typed lines, at the end, so their order is kept.
  u->queue.push_back({false, code, {}});
  return 1;
}

void dfsthn() {
  if (host::User* u = H().current) ++u->defaults;
}

// ---- Text helpers -----------------------------------------------------------------------

int sameas(const char* a, const char* b) { return host::text::same(a, b) ? 1 : 0; }
// An empty word is the start of nothing here, while samein finds an empty text in every title.
int sameto(const char* word, const char* full) { return host::text::prefix_of(word, full) ? 1 : 0; }
int samein(const char* text, const char* title) {
  return host::text::contains(text, title) ? 1 : 0;
}

char* stzcpy(char* dst, const char* src, int size) {
  // Without room for even the NUL, dst is left untouched.
  if (size <= 0) return dst;
  // One byte is held back for the NUL, and a character that would be split is dropped whole: "abé"
  // is four bytes, so size 4 leaves "ab".
  std::string_view s = host::text::utf8_prefix(src ? src : "", static_cast<std::size_t>(size - 1));
  // memmove, because src may overlap dst.
  std::memmove(dst, s.data(), s.size());
  dst[s.size()] = '\0';
  return dst;
}

void makhdl(char* text) {
  std::string n = host::text::normalise_name(text);
  std::memcpy(text, n.c_str(), n.size() + 1);  // never longer than the text it came from
}

int alldgs(const char* word) { return host::text::all_digits(word ? word : "") ? 1 : 0; }

long atol(const char* word) {
  // Reads up to the first other character and wraps at 2^32: "12ab" gives 12, "-5" gives 0,
  // "4294967297" gives 1.
  return static_cast<long>(host::text::digits_value(word ? word : ""));
}

// ---- Keyed record files -----------------------------------------------------------------

btvblk* opnbtv(const char* filnam, int reclen) {
  H().trace(std::string("opnbtv(") + filnam + "," + std::to_string(reclen) + ")");
  auto bb = std::make_unique<btvblk>();
  bb->name = filnam;
  // A copy, so this file's texts and observer do not reach the host's options or the next file
  // opened.
  btv::Options options = H().options.files;
  options.texts = texts_of(filnam);
  // The audit trail hears every write first; an observer the caller gave still hears them.
  options.written = [audit = &H().audit, name = bb->name, outer = options.written](
                        std::string_view file, std::string_view op, std::string_view rec) {
    // outer was captured before options.written was replaced, so it is the caller's observer and
    // not this one; it may be empty.
    audit->wrote(name, op, rec);
    if (outer) outer(file, op, rec);
  };
  Status s;
  if (H().db) {
    s = H().db->open_file(btv::pg::table_for(filnam), reclen, options, &bb->file);
  } else {
    std::unique_ptr<btv::File> f;
    s = btv::File::open(H().options.dir / filnam, reclen, options, &f);
    if (s.ok() && !f->refolded().empty()) H().console(f->refolded());
    // Taken before the move empties f. The pointer only borrows; bb->file owns the file.
    bb->sqlite = f.get();
    bb->file = std::move(f);
  }
  if (!s.ok()) {
    H().start_errors.push_back(s.message());
    return nullptr;
  }
  H().files.push_back(std::move(bb));
  return H().files.back().get();
}

void clsbtv(btvblk* bb) {
  H().trace(std::string("clsbtv(") + (bb ? bb->name : "null") + ")");
  auto& v = H().files;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->get() == bb) {
      // As in clsmsg, the selections must let go before the handle is freed.
      if (H().cur_file == bb) H().cur_file = nullptr;
      if (H().prev_file == bb) H().prev_file = nullptr;
      (*it)->file->commit();  // shutdown writes, if any, are kept
      v.erase(it);
      return;
    }
  }
}

void setbtv(btvblk* bb) {
  H().prev_file = H().cur_file;
  H().cur_file = bb;
}

void rstbtv() { H().cur_file = H().prev_file; }

namespace {
// Null when no file is selected; the record calls below then answer 0 or do nothing.
btv::KeyedFile* cur() {
  btvblk* bb = H().cur_file;
  return bb ? bb->file.get() : nullptr;
}
}  // namespace

int obtbtv(void* recbuf, const char* keyval, int keynum, int op) {
  btv::KeyedFile* f = cur();
  return f && f->get(recbuf, keyval, keynum, op) ? 1 : 0;
}

// Like obtbtv but with no record buffer, for callers that want only the answer.
int qrybtv(const char* keyval, int keynum, int op) {
  btv::KeyedFile* f = cur();
  return f && f->get(nullptr, keyval, keynum, op) ? 1 : 0;
}

long absbtv() {
  btv::KeyedFile* f = cur();
  return f ? f->position() : 0;
}

void gabbtv(void* recbuf, long pos, int keynum) {
  if (btv::KeyedFile* f = cur()) {
    // A position outside 32 bits becomes 0; a plain cast would turn 4294967301 into 5, which may
    // be another record's position.
    int32_t p = (pos > INT32_MAX || pos < 0) ? 0 : static_cast<int32_t>(pos);
    f->get_at(recbuf, p, keynum);
  }
}

int anpbtv(void* recbuf, int op) {
  btv::KeyedFile* f = cur();
  // Any op but GETNXT answers 0 without touching the file.
  return f && op == GETNXT && f->next_equal(recbuf) ? 1 : 0;
}

void insbtv(const void* recbuf) {
  if (btv::KeyedFile* f = cur()) f->insert(recbuf);
}

void updbtv(const void* recbuf) {
  if (btv::KeyedFile* f = cur()) f->update(recbuf);
}

void delbtv() {
  // No key or position is passed, so the file's own state decides which record goes.
  if (btv::KeyedFile* f = cur()) f->erase();
}

}  // namespace qorzl
