// The per-user work area: everything a dialogue or a walk carries from one call to the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/host.h"

namespace qorzl {

#pragma pack(push, 1)
struct vdanfo {
  char catnam[31];   // the current category (selected, chosen, or being composed)
  char key2see[16];
  char key2use[16];
  char key2mod[16];
  char modnam[31];
  int16_t allowad;
  char recnam[31];   // category name of the entry record last read
  char title[31];    // entry being added, edited, viewed or deleted
  char dupkey[65];   // composite key of the current entry
  char phone[15];
  char notemsg[31];
  char poskey[31];   // category walks: last name read; else the selected category's name
  int16_t hdrflg;
  int16_t lstaux;    // number typed for a pick; "a marked entry was listed" for listings
  int32_t abspos;    // entry walks: position of the last entry reached
  char schtxt[31];   // search text; name of the picked category
  int16_t lstcnt;
  int16_t lstmod;
  int16_t lstpur;
  char infol1[39];
  char infol2[39];
  char infol3[39];
  char infol4[39];
  char reserved[400];  // the module never touches these bytes
};
#pragma pack(pop)

inline constexpr int kVdaSize = 917;
inline constexpr int kVdaUsed = 517;

static_assert(sizeof(vdanfo) == kVdaSize);
static_assert(offsetof(vdanfo, reserved) == kVdaUsed);
static_assert(offsetof(vdanfo, key2see) == 31 && offsetof(vdanfo, key2use) == 47 &&
              offsetof(vdanfo, key2mod) == 63 && offsetof(vdanfo, modnam) == 79 &&
              offsetof(vdanfo, allowad) == 110 && offsetof(vdanfo, recnam) == 112 &&
              offsetof(vdanfo, title) == 143 && offsetof(vdanfo, dupkey) == 174 &&
              offsetof(vdanfo, phone) == 239 && offsetof(vdanfo, notemsg) == 254 &&
              offsetof(vdanfo, poskey) == 285 && offsetof(vdanfo, hdrflg) == 316 &&
              offsetof(vdanfo, lstaux) == 318 && offsetof(vdanfo, abspos) == 320 &&
              offsetof(vdanfo, schtxt) == 324 && offsetof(vdanfo, lstcnt) == 355 &&
              offsetof(vdanfo, lstmod) == 357 && offsetof(vdanfo, lstpur) == 359 &&
              offsetof(vdanfo, infol1) == 361 && offsetof(vdanfo, infol2) == 400 &&
              offsetof(vdanfo, infol3) == 439 && offsetof(vdanfo, infol4) == 478);

// The work area of the user being served.
inline vdanfo& vda() { return *static_cast<vdanfo*>(vdaptr); }

}  // namespace qorzl
