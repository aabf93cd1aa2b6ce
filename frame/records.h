// The three directory records, their files and keys, the module-wide record buffers and the
// composite key that ties an entry to its additional information.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorzl {

// Category record, "qorzlcat.dat".
struct catnfo {
  char catnam[31];   // key 0, unique
  char key2see[16];  // upper case
  char key2use[16];
  char key2mod[16];
  char modnam[31];
  int16_t allowad;   // 1: entries may carry additional lines
  char catspare[88];
};

// Entry record, "qorzlrec.dat".
struct recnfo {
  char recnam[31];  // key 0, duplicates: the category's name
  char dupkey[65];  // key 1, unique: category "_!!_" title
  char title[31];
  char phone[15];
  char notemsg[31];
  char recspare[27];
};

// Additional-information record, "qorzladd.dat".
struct addnfo {
  char dupkey[65];  // key 0, unique
  char infol1[39];
  char infol2[39];
  char infol3[39];
  char infol4[39];
  char infol5[39];  // reserved
  char addspare[40];
};

static_assert(sizeof(catnfo) == 200 && sizeof(recnfo) == 200 && sizeof(addnfo) == 300);
static_assert(offsetof(catnfo, key2see) == 31 && offsetof(catnfo, key2use) == 47 &&
              offsetof(catnfo, key2mod) == 63 && offsetof(catnfo, modnam) == 79 &&
              offsetof(catnfo, allowad) == 110 && offsetof(catnfo, catspare) == 112);
static_assert(offsetof(recnfo, dupkey) == 31 && offsetof(recnfo, title) == 96 &&
              offsetof(recnfo, phone) == 127 && offsetof(recnfo, notemsg) == 142 &&
              offsetof(recnfo, recspare) == 173);
static_assert(offsetof(addnfo, infol1) == 65 && offsetof(addnfo, infol2) == 104 &&
              offsetof(addnfo, infol3) == 143 && offsetof(addnfo, infol4) == 182 &&
              offsetof(addnfo, infol5) == 221 && offsetof(addnfo, addspare) == 260);

// One data file's shape, for the tool that creates the files and for the host's checks.
struct keydef {
  int offset;
  int length;
  bool dups;
};
// A field holding a NUL-terminated text; the reserved fields are none.
struct textdef {
  const char* name;  // as the record declares it
  int offset;
  int size;          // bytes of the field, its NUL included
};
inline constexpr int kTextFields = 5;  // in each of the three records
struct filedef {
  const char* name;
  int reclen;
  int nkeys;
  keydef keys[2];
  textdef texts[kTextFields];  // in record order
};

#define QORZL_TEXT(rec, field) \
  textdef { #field, offsetof(rec, field), sizeof(rec::field) }

inline constexpr filedef kCategoryFile = {
    "qorzlcat.dat", 200, 1, {{0, 31, false}, {}},
    {QORZL_TEXT(catnfo, catnam), QORZL_TEXT(catnfo, key2see), QORZL_TEXT(catnfo, key2use),
     QORZL_TEXT(catnfo, key2mod), QORZL_TEXT(catnfo, modnam)}};
inline constexpr filedef kEntryFile = {
    "qorzlrec.dat", 200, 2, {{0, 31, true}, {31, 65, false}},
    {QORZL_TEXT(recnfo, recnam), QORZL_TEXT(recnfo, dupkey), QORZL_TEXT(recnfo, title),
     QORZL_TEXT(recnfo, phone), QORZL_TEXT(recnfo, notemsg)}};
inline constexpr filedef kAddFile = {
    "qorzladd.dat", 300, 1, {{0, 65, false}, {}},
    {QORZL_TEXT(addnfo, dupkey), QORZL_TEXT(addnfo, infol1), QORZL_TEXT(addnfo, infol2),
     QORZL_TEXT(addnfo, infol3), QORZL_TEXT(addnfo, infol4)}};

#undef QORZL_TEXT
inline constexpr filedef kDataFiles[] = {kCategoryFile, kEntryFile, kAddFile};

inline constexpr char kJoint[] = "_!!_";  // joins category name and title in a composite key
inline constexpr int kDupkeySize = 65;

// Module-wide buffers, shared by all users; valid only within the call that filled them.
extern catnfo CATS;
extern recnfo RECS;
extern addnfo ADDS;

// Builds category "_!!_" title into a 65-byte buffer; both parts at most 30 characters.
void mkdupkey(char* dst, const char* catnam, const char* title);

}  // namespace qorzl
