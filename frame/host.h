// What the directory module needs from its host: registration and the console, the user being
// served, typed-line parsing, messages and output, keys, status posting, text helpers and the
// keyed record files. The host implements every declaration here; the module uses nothing else.
#pragma once

#include <cstdint>
#include <type_traits>

#include "frame/msgtab.h"

namespace qorzl {

// ---- Registration and console ----------------------------------------------------------

// The host's module record. The module fills the routine slots statically.
struct module {
  char descrp[25];     // display name, at most 24 characters
  int (*lonrou)();
  int (*sttrou)();     // input routine: a typed line
  void (*stsrou)();    // status routine: a status event
  int (*injrou)();
  int (*lofrou)();
  void (*huprou)();
  void (*mcurou)();
  void (*dlarou)();
  void (*finrou)();    // shutdown
};

// Registers the record (it must outlive the host's use); returns the module's number.
int register_module(module* mod);
// The display name from the module definition file; "" when it cannot be read. The text
// lives until the next call.
const char* gmdnam(const char* mdfnam);
// Sets the size of every user's work area; a new area is zero-filled.
void dclvda(int nbytes);
// One line on the operator's console.
void shocst(const char* summary, const char* detail);

// ---- The user being served (valid only while ZLROU or QORSTT runs) ---------------------

struct user {
  int16_t substt;  // the module's place; 0 when the user enters the module
};

extern user* usrptr;
extern int usrnum;
extern void* vdaptr;   // the user's work area
extern int status;     // the status code being delivered
extern int margc;      // number of words in the typed line
extern char** margv;   // the words; margv[0] is "" for an empty line
extern char* input;    // the line; whole again after rstrin()

// Makes input hold the whole typed line again (after it was split into words).
void rstrin();

// ---- Messages and output ---------------------------------------------------------------

struct msgfile;  // an open message file, owned by the host

// Opens a message file by name; nullptr when it cannot be opened (the host then refuses to
// start and says why).
msgfile* opnmsg(const char* name);
void clsmsg(msgfile* mf);
// Makes mf the file message numbers refer to; rstmbk makes the previous one current again
// (one previous value, not a stack).
void setmbk(msgfile* mf);
void rstmbk();
// Sends the user's pending output (after the call's writes are committed).
void outprf(int unum);

namespace detail {

struct msgvalue {
  char kind;  // 'd', 'l' or 's'
  int32_t num;
  const char* text;
};

template <class T>
constexpr char value_kind() {
  using U = std::remove_cvref_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<U, short> || std::is_same_v<U, int>) {
    return 'd';
  } else if constexpr (std::is_same_v<U, long>) {
    return 'l';
  } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    return 's';
  } else {
    return '?';
  }
}

template <class... A>
constexpr bool values_match(int msgno) {
  constexpr char kinds[] = {value_kind<A>()..., '\0'};
  msglookup m = msgvalues(msgno);
  if (!m.found || m.values.size() != sizeof...(A)) return false;
  for (std::size_t i = 0; i < sizeof...(A); ++i) {
    if (m.values[i] != kinds[i]) return false;
  }
  return true;
}

// A message number checked at compile time against the values passed with it.
template <class... A>
struct msgno_for {
  int value;
  consteval msgno_for(int n) : value(n) {  // NOLINT: implicit by design
    if (!values_match<A...>(n)) throw "prfmsg: these values do not match the message table";
  }
};

template <class T>
msgvalue to_value(T v) {
  constexpr char k = value_kind<T>();
  if constexpr (k == 's') {
    return {k, 0, static_cast<const char*>(v)};
  } else if constexpr (k == 'l') {
    return {k, static_cast<int32_t>(v), nullptr};
  } else {
    return {k, static_cast<int16_t>(v), nullptr};
  }
}

// Appends message msgno of the current message file with the values to the pending output.
void prfmsg_values(int msgno, const msgvalue* values, int count);

}  // namespace detail

// Appends a message with its values to the user's pending output. The number must be a
// constant; the values must be of the kinds the message table gives for it.
template <class... A>
void prfmsg(detail::msgno_for<std::type_identity_t<A>...> msgno, A... args) {
  const detail::msgvalue values[sizeof...(A) + 1] = {detail::to_value(args)..., {}};
  detail::prfmsg_values(msgno.value, values, static_cast<int>(sizeof...(A)));
}

// ---- Keys -------------------------------------------------------------------------------

// Nonzero if the user holds the key named by setting msgno (2 or 3) of the current message
// file.
int hasmkey(int msgno);
// Nonzero if the user holds the key; an empty name is held only by a "SYSOP" holder, and a
// "SYSOP" holder holds every key.
int haskey(const char* keynam);

// ---- Status events ----------------------------------------------------------------------

// Queues one status event with the code for the user; the host later calls the status
// routine for it. Returns 1.
int btuinj(int unum, int code);
// The host's default handling of the status event being delivered.
void dfsthn();

// ---- Text helpers -----------------------------------------------------------------------

// Nonzero if equal, ignoring ASCII letter case.
int sameas(const char* a, const char* b);
// Nonzero if word is non-empty and a prefix of full, ignoring case ("y", "Ye" for "yes").
int sameto(const char* word, const char* full);
// Nonzero if text occurs in title, ignoring case; an empty text occurs in every title.
int samein(const char* text, const char* title);
// Copies at most size - 1 bytes, never cutting a UTF-8 sequence; always NUL-terminated.
char* stzcpy(char* dst, const char* src, int size);
// Normalises a typed name in place: control characters out, white space trimmed and folded,
// the first letter of each word upper-cased.
void makhdl(char* text);
// Nonzero if word is non-empty and made of ASCII digits only.
int alldgs(const char* word);
// The value of a digit word modulo 2^32.
long atol(const char* word);

// ---- Keyed record files -----------------------------------------------------------------

struct btvblk;  // an open keyed file, owned by the host

// Opens a data file; nullptr when it is missing, not such a file or of another record
// length (the host then refuses to start and says why). Never creates a file.
btvblk* opnbtv(const char* filnam, int reclen);
void clsbtv(btvblk* bb);
// Makes bb the current file; rstbtv makes the one before the last setbtv current again.
void setbtv(btvblk* bb);
void rstbtv();

// Operation codes of the keyed reads.
inline constexpr int GETEQL = 5;   // get equal
inline constexpr int GETGTR = 8;   // get greater
inline constexpr int GETGEQ = 9;   // get greater or equal
inline constexpr int GETLOW = 12;  // get first
inline constexpr int GETNXT = 6;   // next, only if its key equals the current one
inline constexpr int QUEEQL = 55;  // get equal, key only
inline constexpr int QUELOW = 62;  // get first, key only

// Searches key keynum of the current file; a found record is read into recbuf and made
// current, and the result is 1; else 0 and recbuf is untouched. keyval is unused for
// GETLOW and may be nullptr.
int obtbtv(void* recbuf, const char* keyval, int keynum, int op);
// As obtbtv with QUEEQL or QUELOW, reading nothing into any buffer.
int qrybtv(const char* keyval, int keynum, int op);
// Absolute position of the current record; 0 when there is none.
long absbtv();
// Reads the record at pos into recbuf and makes it current, with keynum the order for the
// next anpbtv. No record there: nothing is read and the file has no current record.
void gabbtv(void* recbuf, long pos, int keynum);
// Reads the next record in the current key's order into recbuf and makes it current, only if
// its key equals the current record's; else 0.
int anpbtv(void* recbuf, int op);
// Inserts, rewrites the current record, deletes the current record. A failure rolls back the
// whole call and is reported by the host; the module does not test it.
void insbtv(const void* recbuf);
void updbtv(const void* recbuf);
void delbtv();

}  // namespace qorzl
