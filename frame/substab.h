// The substates, and the one table that says which routine takes a typed line and which walk
// step takes status 240 in each of them.
#pragma once

#include <cstdint>
#include <span>

#include "frame/host.h"

namespace qorzl {

// Substate numbers: a dialogue step carries the number of the message prompting for it.
enum : int16_t {
  ARRIVE = 0,   // set by the host when the user enters the module
  TOPMNU = 1,   // top menu
  CATLST = 14,  // category listing walk
  ADCAT1 = 17, ADCAT2 = 18, ADCAT3 = 19, ADCAT4 = 20, ADCAT5 = 21, ADCAT6 = 22, ADCATV = 23,
  DLCAT1 = 27,
  DLCAT2 = 29,  // delete confirmation, then the walk removing the category's entries
  EDCAT1 = 32, EDCATM = 33, EDCHG1 = 34, EDCHG2 = 35, EDCHG3 = 36, EDCHG4 = 37, EDCHG5 = 38,
  SELCAT = 39,
  CATMNU = 40,  // category menu
  RECLST = 45,  // entry listing walk
  ADREC1 = 52, ADREC2 = 53, ADREC3 = 54, ADRECV = 55,
  ADINFQ = 56, ADINL1 = 59, ADINL2 = 60, ADINL3 = 61, ADINL4 = 62, ADINFV = 63,
  RUSRDL = 67, EDREC1 = 70, EDRECM = 72, RCCHG1 = 74, RCCHG2 = 75, EDADDM = 76,
  DLREC1 = 79, DLREC2 = 80,
  SCHREC = 84,
  SCHLST = 85,  // search walk
  VIEREC = 87,
  RETYP1 = 900, RETYP2 = 901, RETYP3 = 902, RETYP4 = 903,
  CATPCK = 9001,  // category pick by number walk
  RECPCK = 9002,  // entry pick by number walk
};

// What a substate does with a typed line (at most one of the three) and with status 240.
struct substate_row {
  int16_t substt;
  int (*gate)();   // returns 0 when the user leaves the module (substates 0 and 1)
  void (*take)();  // a dialogue step
  int (*start)();  // a step that may start a walk: nonzero posts status 240
  int (*cycle)();  // a walk step: nonzero when the walk goes on
  btvblk* const* file;  // the walk's data file, made current before the step
};

// Every substate the module stores, in ascending order.
std::span<const substate_row> substates();
// The row of a substate; nullptr for a value the module never stores.
const substate_row* find_substate(int16_t substt);

}  // namespace qorzl
